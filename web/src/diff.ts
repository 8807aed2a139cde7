// A proposal's unified diff, split file by file for display.
import parseDiff from "parse-diff";

export type LineKind = "add" | "del" | "ctx";

export interface DiffLine {
  kind: LineKind;
  text: string; // without the leading +, - or blank
}

export interface DiffHunk {
  header: string;
  lines: DiffLine[];
}

export interface FileDiff {
  path: string;
  oldPath: string;
  status: "added" | "deleted" | "renamed" | "modified";
  additions: number;
  deletions: number;
  hunks: DiffHunk[];
}

function clean(p: string | undefined): string {
  if (!p || p === "/dev/null") return "";
  return p;
}

export function splitDiff(text: string): FileDiff[] {
  if (!text.trim()) return [];
  return parseDiff(text).map((f) => {
    const from = clean(f.from);
    const to = clean(f.to);
    const status = f.new ? "added" : f.deleted ? "deleted" : from && to && from !== to ? "renamed" : "modified";
    return {
      path: to || from,
      oldPath: from,
      status,
      additions: f.additions,
      deletions: f.deletions,
      hunks: f.chunks.map((c) => ({
        header: c.content,
        lines: c.changes.map((ch): DiffLine => {
          const kind: LineKind = ch.type === "add" ? "add" : ch.type === "del" ? "del" : "ctx";
          // "\ No newline at end of file" arrives as a normal change without a marker.
          const body = ch.content.startsWith("\\") ? ch.content : ch.content.slice(1);
          return { kind, text: body };
        }),
      })),
    };
  });
}
