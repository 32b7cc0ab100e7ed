// Every sentence the program can send to the page (its engine checks, runs and tasks, and what its
// commands answer when they fail) has its English in the page's table. The sentences are read from
// the native sources themselves, so a new sentence without English fails here.
import { describe, expect, it } from "vitest";
import { englishOf, hasCjk, runSentences } from "./run-messages";

// The native sources: every module's texts may reach the page through a command's failure.
const files = import.meta.glob("../../../src/**/*.{cpp,h}", {
  query: "?raw",
  import: "default",
  eager: true,
}) as Record<string, string>;
// Texts of the native side that are no sentence: a name the program gives.
const notSentences = new Set(["_补拍", "视频", "项目"]);
// The sources whose texts are looked for in what others wrote (an engine's output, a failure's
// text), never sent.
const matchedSources = new Set(["src/core/errors/failure.cpp", "src/app/telemetry/session.cpp"]);
// The sources that read or join a sentence piece by piece: each of their pieces is part of a
// sentence of the table.
const pieceSources = new Set([
  "src/tasks/safe_activity/message.cpp",
  "src/tasks/service/binding.cpp",
  "src/app/operations/analysis/runtime.cpp",
]);

// A string literal of a C++ source (adjacent literals joined), and whether it is joined to a
// value with "+" on its left or its right.
interface Literal {
  text: string;
  joinedBefore: boolean;
  joinedAfter: boolean;
}

// The string literals of a C++ source, comments left out.
function literals(src: string): Literal[] {
  const out: Literal[] = [];
  let pending: Literal | null = null;
  let last = ""; // the last character outside literals and white space
  let i = 0;
  const add = (text: string) => {
    if (pending) pending.text += text;
    else pending = { text, joinedBefore: last === "+", joinedAfter: false };
  };
  const flush = (next: string) => {
    if (pending) {
      pending.joinedAfter = next === "+";
      out.push(pending);
    }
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
    } else if (c === "'" && /[0-9a-fA-F]/.test(src[i - 1] ?? "")) {
      i++; // a digit separator (1'024'000)
    } else if (c === "'") {
      i++;
      while (i < src.length && src[i] !== "'") i += src[i] === "\\" ? 2 : 1;
      i++;
      flush("'");
      last = "'";
    } else if (c === "R" && src[i + 1] === '"') {
      const open = src.indexOf("(", i);
      const end = `)${src.slice(i + 2, open)}"`;
      const close = src.indexOf(end, open);
      add(src.slice(open + 1, close));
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
      add(text);
      i = j + 1;
    } else {
      if (!/\s/.test(c)) {
        flush(c);
        last = c;
      }
      i++;
    }
  }
  flush("");
  return out;
}

describe("the native side's sentences", () => {
  const found = new Map<string, { file: string; joinedBefore: boolean; joinedAfter: boolean }>();
  for (const [path, source] of Object.entries(files)) {
    const file = path.replace(/^(\.\.\/)+/, "");
    if (matchedSources.has(file)) continue;
    for (const { text, joinedBefore, joinedAfter } of literals(source)) {
      if (!hasCjk(text) || notSentences.has(text)) continue;
      const seen = found.get(text);
      found.set(text, {
        file: seen?.file ?? file,
        joinedBefore: (seen?.joinedBefore ?? false) || joinedBefore,
        joinedAfter: (seen?.joinedAfter ?? false) || joinedAfter,
      });
    }
  }

  it("are found", () => {
    // The scan reads what it should: the engine check's sentence is among them.
    expect([...found.keys()]).toContain("三个必需命令可启动；{}；帮助输出明确报告无 CUDA");
    expect([...found.keys()]).toContain("文件读写失败：{}");
    expect(found.size).toBeGreaterThan(200);
  });

  it("each have their English", () => {
    const keys = runSentences.map(([zh]) => zh);
    const missing: string[] = [];
    for (const [text, { file, joinedBefore, joinedAfter }] of found) {
      // A formatted value ("{}", "{:.1f}", "{engine}") stands for what the program puts there,
      // and so does what "+" joins to the text.
      const sent = `${joinedBefore ? "X" : ""}${text.replace(/\{[^{}]*\}/g, "1")}${joinedAfter ? "X" : ""}`;
      const english = englishOf(sent);
      if (english !== null && !hasCjk(english)) continue;
      if (pieceSources.has(file) && keys.some((k) => k.includes(text))) continue;
      missing.push(`${file}: ${JSON.stringify(text)}${joinedBefore ? " (joined after a value)" : ""}${joinedAfter ? " (joined before a value)" : ""}`);
    }
    expect(missing).toEqual([]);
  });
});
