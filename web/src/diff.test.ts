import { describe, expect, it } from "vitest";
import { splitDiff } from "./diff";

const diff = `diff --git a/hello.txt b/hello.txt
index ce01362..4f0e1b2 100644
--- a/hello.txt
+++ b/hello.txt
@@ -1,2 +1,2 @@
-hello
+hello, proposal
 keep
diff --git a/notes/new.txt b/notes/new.txt
new file mode 100644
index 0000000..1b2c3d4
--- /dev/null
+++ b/notes/new.txt
@@ -0,0 +1 @@
+a new note
\\ No newline at end of file
diff --git a/old.txt b/old.txt
deleted file mode 100644
index 1111111..0000000
--- a/old.txt
+++ /dev/null
@@ -1,2 +0,0 @@
-gone
--- not a header
diff --git a/a.txt b/b.txt
similarity index 90%
rename from a.txt
rename to b.txt
--- a/a.txt
+++ b/b.txt
@@ -1 +1 @@
-x
+y
`;

describe("splitDiff", () => {
  it("splits a proposal into files with their added and removed lines", () => {
    const files = splitDiff(diff);
    expect(files.map((f) => [f.path, f.status, f.additions, f.deletions])).toEqual([
      ["hello.txt", "modified", 1, 1],
      ["notes/new.txt", "added", 1, 0],
      ["old.txt", "deleted", 0, 2],
      ["b.txt", "renamed", 1, 1],
    ]);
    expect(files[0].hunks[0].header).toBe("@@ -1,2 +1,2 @@");
    expect(files[0].hunks[0].lines).toEqual([
      { kind: "del", text: "hello" },
      { kind: "add", text: "hello, proposal" },
      { kind: "ctx", text: "keep" },
    ]);
    // A removed line that looks like a file header stays a removed line of its file.
    expect(files[2].hunks[0].lines).toEqual([
      { kind: "del", text: "gone" },
      { kind: "del", text: "-- not a header" },
    ]);
    expect(files[3].oldPath).toBe("a.txt");
  });

  it("gives no files for an empty diff", () => {
    expect(splitDiff("")).toEqual([]);
    expect(splitDiff("  \n")).toEqual([]);
  });
});
