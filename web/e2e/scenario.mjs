#!/usr/bin/env node
// One browser scenario against a running coordinator and agent, in Debian's chromium at a
// phone's size. The C++ end-to-end test starts the programs and this script, and reads its
// output: "ok <scenario>" on success, "FAIL <why>" otherwise.
//   TARN_SCENARIO  which one (see `scenarios` below)
//   TARN_URL       the coordinator, e.g. http://127.0.0.1:8080
//   TARN_TOKEN, TARN_AGENT, TARN_PROJECT
//   TARN_SHOTS     folder for phone-size screenshots (optional)
import { readFileSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

const env = (k, d = "") => process.env[k] ?? d;
const url = env("TARN_URL");
const token = env("TARN_TOKEN");
const agent = env("TARN_AGENT");
const project = env("TARN_PROJECT");
const shots = env("TARN_SHOTS");
const WAIT = 60_000;

class Failure extends Error {}
function check(cond, msg) {
  if (!cond) throw new Failure(msg);
}

const cspViolations = [];

async function axeCheck(page, screen) {
  await page.evaluate(axeSource);
  const result = await page.evaluate(async () => {
    // eslint-disable-next-line no-undef
    const r = await axe.run(document, { resultTypes: ["violations"] });
    return r.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  });
  check(result.length === 0, `accessibility findings on the ${screen} screen:\n  ${result.join("\n  ")}`);
}

async function shot(page, name) {
  if (shots) await page.screenshot({ path: join(shots, name) });
}

function output(page) {
  return page.getByRole("region", { name: "Output" });
}

// Every line the output holds (the list renders only what is on screen).
async function outputLines(page) {
  return output(page).evaluate((el) => Array.from(el.outputLines));
}

async function waitStatus(page, word, timeout = WAIT) {
  await page.getByRole("status").filter({ hasText: new RegExp(`^Status: ${word}$`) }).waitFor({ timeout });
}

async function signedIn(page) {
  await page.goto(`${url}/#token=${encodeURIComponent(token)}&agent=${encodeURIComponent(agent)}`);
  await page.getByRole("heading", { name: agent }).waitFor({ timeout: WAIT });
  check(!page.url().includes(token), `the token stayed in the address bar: ${page.url()}`);
}

async function startTask(page, kind, fields) {
  await page.getByRole("button", { name: "New task" }).first().click();
  await page.getByLabel("Kind").selectOption({ label: kind });
  await page.getByLabel("Project").selectOption(project);
  for (const [label, value] of Object.entries(fields)) {
    const el = page.getByLabel(label, { exact: true });
    if ((await el.evaluate((e) => e.tagName)) === "SELECT") await el.selectOption(value);
    else await el.fill(value);
  }
  await page.getByRole("button", { name: "Start" }).click();
  await output(page).waitFor({ timeout: WAIT });
}

// Lines 1..n, each exactly once and in order, among the output's lines.
function expectNumbered(lines, prefix, n) {
  const re = new RegExp(`^${prefix}(\\d+)$`);
  const got = lines.map((l) => re.exec(l)).filter(Boolean).map((m) => Number(m[1]));
  check(got.length === n, `expected ${n} numbered lines, got ${got.length}`);
  for (let i = 0; i < n; i++) check(got[i] === i + 1, `line ${i + 1} is ${got[i]}`);
}

async function waitLines(page, pred, what, timeout = WAIT) {
  const end = Date.now() + timeout;
  for (;;) {
    const lines = await outputLines(page);
    if (pred(lines)) return lines;
    if (Date.now() > end) throw new Failure(`${what}; the output holds ${lines.length} lines, last: ${lines.slice(-3).join(" | ")}`);
    await page.waitForTimeout(100);
  }
}

const scenarios = {
  async "wrong-token"(page) {
    await page.goto(`${url}/#token=not-the-token&agent=${encodeURIComponent(agent)}`);
    await page.getByRole("alert").filter({ hasText: "token was not accepted" }).waitFor({ timeout: WAIT });
    check(!page.url().includes("not-the-token"), "the token stayed in the address bar");
    await axeCheck(page, "sign-in");
    // Typing the right one signs in.
    await page.getByLabel("Token").fill(token);
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.getByRole("heading", { name: agent }).waitFor({ timeout: WAIT });
  },

  async shell(page) {
    await signedIn(page);
    await page.getByText("online", { exact: true }).first().waitFor({ timeout: WAIT });
    await axeCheck(page, "agent list");
    await page.getByRole("button", { name: "New task" }).first().click();
    await axeCheck(page, "new task");
    await page.getByRole("button", { name: "Back" }).click();
    // The shell waits for a file the test creates once the first lines are seen.
    const gate = join(project, "go-on");
    await startTask(page, "Shell", {
      Command: `for i in 1 2 3; do echo live-$i; done; while [ ! -e ${gate} ]; do sleep 0.05; done; echo after-gate`,
    });
    await waitLines(page, (l) => l.includes("live-3"), "live output did not appear");
    await waitStatus(page, "running");
    await axeCheck(page, "task");
    await shot(page, "web-task-streaming.png");
    console.log("gate");
    await waitStatus(page, "succeeded");
    const lines = await waitLines(page, (l) => l.includes("after-gate"), "the last line did not appear");
    check(lines.filter((l) => /^live-\d$/.test(l)).length === 3, "live lines doubled or lost");
    await page.getByText("Exit code 0").waitFor({ timeout: WAIT });
    // The agent list keeps the task (read back from the coordinator).
    await page.getByRole("button", { name: "Back" }).click();
    await page.getByRole("link", { name: /succeeded Shell: for i in 1 2 3/ }).waitFor({ timeout: WAIT });
    await shot(page, "web-agents.png");
  },

  async "many-lines"(page, context) {
    const n = 100000;
    await signedIn(page);
    await startTask(page, "Shell", { Command: `seq -f 'n%.0f' 1 ${n}` });
    await waitStatus(page, "succeeded", 240_000);
    const live = await waitLines(page, (l) => l.filter((x) => x.startsWith("n")).length >= n, "not every line arrived live", 120_000);
    expectNumbered(live, "n", n);
    // Only the rows on screen are in the page.
    const rows = await output(page).evaluate((el) => el.querySelectorAll(".vrow").length);
    check(rows > 0 && rows < 200, `the output renders ${rows} rows`);
    await output(page).getByText(`n${n}`, { exact: true }).waitFor({ timeout: WAIT });
    // Opened again after the end, in a fresh tab.
    const again = await context.newPage();
    await again.goto(page.url());
    await waitStatus(again, "succeeded");
    const after = await waitLines(again, (l) => l.filter((x) => x.startsWith("n")).length >= n, "not every line after the end", 120_000);
    expectNumbered(after, "n", n);
  },

  async cancel(page) {
    await signedIn(page);
    await startTask(page, "Shell", { Command: "echo started; sleep 120; echo never" });
    await waitLines(page, (l) => l.includes("started"), "the task did not start");
    await waitStatus(page, "running");
    await page.getByRole("button", { name: "Cancel" }).click();
    await waitStatus(page, "cancelled");
    check(!(await outputLines(page)).includes("never"), "the cancelled task went on");
  },

  async reload(page) {
    const n = 4000;
    const gate = join(project, "go-on");
    await signedIn(page);
    await startTask(page, "Shell", {
      Command: `seq -f 'r%.0f' 1 1500; while [ ! -e ${gate} ]; do sleep 0.05; done; seq -f 'r%.0f' 1501 ${n}`,
    });
    await waitLines(page, (l) => l.includes("r1500"), "the first half did not arrive");
    await page.reload();
    await waitLines(page, (l) => l.includes("r1500"), "the first half did not come back after the reload");
    console.log("gate");
    await waitStatus(page, "succeeded");
    const lines = await waitLines(page, (l) => l.includes(`r${n}`), "the second half did not arrive");
    expectNumbered(lines, "r", n);
  },

  async proposal(page) {
    await signedIn(page);
    await startTask(page, "AI task", { Prompt: "Please [[patch]]", Mode: "apply", "Approval mode": "on_request" });
    const approve = page.getByRole("button", { name: "Approve" });
    await approve.waitFor({ timeout: 120_000 });
    const proposal = page.getByRole("region", { name: "Proposal" });
    await proposal.getByText("hello.txt", { exact: true }).waitFor();
    await proposal.getByText("notes/new.txt", { exact: true }).waitFor();
    await proposal.getByText("+hello, proposal", { exact: true }).waitFor();
    await proposal.getByText("-hello", { exact: true }).waitFor();
    await axeCheck(page, "proposal");
    await proposal.scrollIntoViewIfNeeded();
    await shot(page, "web-diff.png");
    await approve.click();
    await waitStatus(page, "succeeded", 120_000);
  },

  async chat(page) {
    await signedIn(page);
    await startTask(page, "Chat", {
      System: "claude",
      Prompt: "Please [[bash:echo approved > f1.txt]] [[m:alpha]]",
      "Approval mode": "on_request",
    });
    const allow = page.getByRole("button", { name: "Allow" });
    await allow.waitFor({ timeout: 120_000 });
    const card = page.getByRole("region", { name: "Tool request" });
    await card.getByText("Bash", { exact: true }).waitFor();
    await card.getByText(/echo approved > f1\.txt/).waitFor();
    await axeCheck(page, "chat");
    await shot(page, "web-chat-tool.png");
    await allow.click();
    await waitStatus(page, "succeeded", 120_000);
    await page.getByRole("region", { name: "Chat" }).getByText(/Mock reply: saw alpha/).waitFor({ timeout: WAIT });
  },

  async terminal(page) {
    await signedIn(page);
    await page.getByRole("button", { name: "Terminal" }).first().click();
    const term = page.getByRole("region", { name: "Terminal" });
    await term.waitFor({ timeout: WAIT });
    await page.getByText("Connected", { exact: true }).waitFor({ timeout: WAIT });
    await term.click();
    await page.keyboard.type("echo hi");
    await page.keyboard.press("Enter");
    const end = Date.now() + WAIT;
    for (;;) {
      const rows = await term.locator(".xterm-rows > div").allInnerTexts();
      if (rows.some((r) => r.trim() === "hi")) break;
      check(Date.now() < end, `no "hi" line in the terminal:\n${rows.join("\n")}`);
      await page.waitForTimeout(100);
    }
    await axeCheck(page, "terminal");
    await shot(page, "web-terminal.png");
  },
};

async function main() {
  const name = env("TARN_SCENARIO");
  const run = scenarios[name];
  if (!run) throw new Failure(`unknown scenario "${name}"`);
  const profile = mkdtempSync(join(tmpdir(), "tarn-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: env("TARN_CHROMIUM", "/usr/bin/chromium"),
    headless: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
    viewport: { width: 390, height: 844 },
    deviceScaleFactor: 2,
    isMobile: true,
    hasTouch: true,
  });
  try {
    context.setDefaultTimeout(WAIT);
    context.on("console", (m) => {
      if (/Content Security Policy/i.test(m.text())) cspViolations.push(m.text());
    });
    const page = context.pages()[0] ?? (await context.newPage());
    try {
      await run(page, context);
    } catch (e) {
      // What the page showed, to tell why.
      const text = await page.evaluate(() => document.body.innerText).catch(() => "(page gone)");
      console.log(`page at ${page.url()}:\n${text.slice(0, 3000)}`);
      throw e;
    }
    check(cspViolations.length === 0, `the page broke its CSP:\n  ${cspViolations.join("\n  ")}`);
  } finally {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  }
  console.log(`ok ${name}`);
}

main().then(
  () => process.exit(0),
  (e) => {
    console.log(`FAIL ${e instanceof Failure ? e.message : e?.stack ?? e}`);
    process.exit(1);
  },
);
