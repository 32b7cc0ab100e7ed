// Sizes and dates as the project list shows them.
export function formatBytes(bytes: number): string {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${bytes} B` : `${value.toFixed(1)} ${units[unit]}`;
}

// "2027-01-01 05:47" in the local time zone; the text unchanged when it is no date.
export function formatDate(text: string): string {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// The letter a project's tile shows: the first of its name, past the creation time that a
// generated project's name begins with ("20270101-120000_garden" shows "G").
export function projectInitial(name: string): string {
  const rest = name.replace(/^\d{8}-\d{6}_/, "");
  const first = Array.from(rest.trim() || name)[0] ?? "";
  return first.toLocaleUpperCase();
}
