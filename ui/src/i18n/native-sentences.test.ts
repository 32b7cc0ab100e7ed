// Every sentence the program's engine checks, runs and tasks can send to the page has its
// English in the page's table. The sentences are read from the native sources themselves, so a
// new sentence without English fails here.
import { describe, expect, it } from "vitest";
import { englishOf, hasCjk, runSentences } from "./run-messages";

// The sources whose texts reach the page: the engine checks, the runs, the task service.
const files = import.meta.glob("../../../src/{engines,pipeline,tasks}/**/*.{cpp,h}", {
  query: "?raw",
  import: "default",
  eager: true,
}) as Record<string, string>;
// Texts of the native side that are no sentence: a name the program gives.
const notSentences = new Set(["_补拍"]);
// The sources that read or join a sentence piece by piece: each of their pieces is part of a
// sentence of the table.
const pieceSources = new Set(["src/tasks/safe_activity/message.cpp", "src/tasks/service/binding.cpp"]);

// The string literals of a C++ source, comments left out and adjacent literals joined.
function literals(src: string): string[] {
  const out: string[] = [];
  let pending: string | null = null;
  let i = 0;
  const flush = () => {
    if (pending !== null) out.push(pending);
    pending = null;
  };
  while (i < src.length) {
    const c = src[i];
    if (c === "/" && src[i + 1] === "/") {
      const j = src.indexOf("\n", i);
      i = j < 0 ? src.length : j;
    } else if (c === "/" && src[i + 1] === "*") {
      const j = src.indexOf("*/", i + 2);
      i = j < 0 ? src.length : j + 2;
    } else if (c === "'") {
      i++;
      while (i < src.length && src[i] !== "'") i += src[i] === "\\" ? 2 : 1;
      i++;
    } else if (c === "R" && src[i + 1] === '"') {
      const open = src.indexOf("(", i);
      const end = `)${src.slice(i + 2, open)}"`;
      const close = src.indexOf(end, open);
      pending = (pending ?? "") + src.slice(open + 1, close);
      i = close + end.length;
    } else if (c === '"') {
      let text = "";
      let j = i + 1;
      while (j < src.length && src[j] !== '"') {
        if (src[j] === "\\") {
          const n = src[j + 1];
          text += n === "n" ? "\n" : n === "t" ? "\t" : n;
          j += 2;
        } else {
          text += src[j++];
        }
      }
      pending = (pending ?? "") + text;
      i = j + 1;
    } else {
      if (!/\s/.test(c)) flush();
      i++;
    }
  }
  flush();
  return out;
}

describe("the native side's sentences", () => {
  const found = new Map<string, string>();
  for (const [path, source] of Object.entries(files)) {
    const file = path.replace(/^(\.\.\/)+/, "");
    for (const text of literals(source)) if (hasCjk(text) && !notSentences.has(text) && !found.has(text)) found.set(text, file);
  }

  it("are found", () => {
    // The scan reads what it should: the engine check's sentence is among them.
    expect([...found.keys()]).toContain("三个必需命令可启动；{}；帮助输出明确报告无 CUDA");
    expect(found.size).toBeGreaterThan(200);
  });

  it("each have their English", () => {
    const keys = runSentences.map(([zh]) => zh);
    const missing: string[] = [];
    for (const [text, file] of found) {
      // A formatted value ("{}", "{:.1f}", "{engine}") stands for what the program puts there.
      const sent = text.replace(/\{[^{}]*\}/g, "1");
      const english = englishOf(sent);
      if (english !== null && !hasCjk(english)) continue;
      if (pieceSources.has(file) && keys.some((k) => k.includes(text))) continue;
      missing.push(`${file}: ${JSON.stringify(text)}`);
    }
    expect(missing).toEqual([]);
  });
});
