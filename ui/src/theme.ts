// Light and dark themes; theme-boot.js applies the saved one before the first paint.
export type Theme = "light" | "dark";
const storageKey = "quintavor.theme";

export function currentTheme(): Theme {
  return document.documentElement.getAttribute("data-theme") === "dark" ? "dark" : "light";
}

export function applyTheme(theme: Theme): void {
  document.documentElement.setAttribute("data-theme", theme);
  try {
    window.localStorage.setItem(storageKey, theme);
  } catch {
    // Not saved; the theme lasts for this session.
  }
}
