// The page tells the state of a scan as it is: a page loaded during a scan
// joins it, Stop ends a wait for the service at once, a new scan replaces the
// running one without mixing their rows, and an agent that goes away and
// comes back is said to. The agent runs against brastow-scan-service, which
// answers every request with 429 and a wait of an hour, so a scan stays in
// its wait until it is stopped.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { BASE, startAgent, startWithService } from './harness.mjs';

let setup, cwd, browser;

before(async () => {
  setup = await startWithService('brastow-state-', 'k', ['--rate-limit-every', '1', '--retry-after', '3600']);
  ({ cwd, browser } = setup);
});

after(async () => {
  await setup?.close();
});

// A folder of text files with one executable among them, which waits.
function folder(name, texts, executable) {
  const dir = join(cwd, name);
  mkdirSync(dir);
  for (const t of texts) writeFileSync(join(dir, t), 'plain text');
  copyFileSync('/usr/bin/true', join(dir, executable));
  return dir;
}

const until = (page, sel, re, timeout = 15000) =>
  page.waitForFunction(([s, src]) => new RegExp(src).test(document.querySelector(s).textContent), [sel, re.source], { timeout });
const names = (page) => page.$$eval('#results .result .name', (els) => els.map((e) => e.textContent));
const countdown = async (page) => Number((await page.textContent('#progress')).match(/waiting (\d+)s/)[1]);
async function rowsOfAgent() {
  return ((await (await fetch(BASE + '/api/results')).json()).entries ?? []).map((r) => r.FileName);
}

test('a page loaded during a scan joins it, and Stop ends the wait at once', async () => {
  const dir = folder('a', ['0.txt', '1.txt', 'z.txt'], 'm.elf');
  const page = await browser.context.newPage();
  await page.goto(BASE + '/');
  await page.fill('#scanPath', dir);
  await page.click('#scanBtn');
  await until(page, '#progress', /Server rate limit \(429\), waiting \d+s$/);
  assert.equal(await page.textContent('#scanBtn'), 'Stop');

  await page.reload();
  await until(page, '#progress', /waiting \d+s$/);
  assert.equal(await page.textContent('#statusBar'), 'Scanning...');
  assert.equal(await page.isVisible('#resultsCard'), true);
  assert.equal(await page.textContent('#scanBtn'), 'Stop');
  assert.equal(await page.isDisabled('#scanBtn'), false);
  assert.deepEqual(await names(page), ['0.txt', '1.txt']);
  assert.match(await page.textContent('#progress'), /^3 files examined \(2 skipped\) · Server rate limit \(429\), waiting \d+s$/);
  const counters = await page.$$eval('#stats .stat', (els) => els.map((e) => e.innerText.replace(/\s+/g, ' ').trim()));
  assert.equal(counters[3], '2 Skipped');
  // The countdown moves between polls.
  const first = await countdown(page);
  assert.ok(first > 30, `waiting ${first}s`);
  await page.waitForFunction((n) => /waiting (\d+)s$/.exec(document.getElementById('progress').textContent)?.[1] < n, first);

  await page.click('#scanBtn');
  // Within seconds, not at the end of the wait.
  await until(page, '#statusBar', /^Scan stopped: /, 5000);
  assert.equal(await page.textContent('#statusBar'), 'Scan stopped: 2 files processed');
  assert.match(await page.textContent('#progress'), /^Stopped after .+ · 3 files examined · 0 sent to the service \(1 request sent in this window\)$/);
  assert.equal(await page.textContent('#scanBtn'), 'Scan');
  // The file whose wait was given up has no row, and the walk went no further.
  assert.deepEqual(await rowsOfAgent(), ['0.txt', '1.txt']);
  await page.close();
});

test('a second scan replaces the running one, and no page shows their rows mixed', async () => {
  const a = folder('first', ['a0.txt', 'a1.txt'], 'a2.elf');
  const b = folder('second', ['b0.txt'], 'b1.elf');
  const watching = await browser.context.newPage();
  await watching.goto(BASE + '/');
  await watching.fill('#scanPath', a);
  await watching.click('#scanBtn');
  await until(watching, '#progress', /waiting \d+s$/);
  assert.deepEqual(await names(watching), ['a0.txt', 'a1.txt']);

  // A second tab asks for another scan while the first one waits.
  const other = await browser.context.newPage();
  await other.goto(BASE + '/');
  const answer = await other.evaluate((path) => fetch('/api/scan', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ path }),
  }).then((r) => r.json()), b);
  assert.deepEqual(answer, { status: 'started' });

  // Both pages show the second scan alone, in its own wait.
  for (const page of [watching, other]) {
    await page.waitForFunction(() => [...document.querySelectorAll('#results .result .name')].map((e) => e.textContent).join() === 'b0.txt' &&
      /waiting \d+s$/.test(document.getElementById('progress').textContent), null, { timeout: 15000 });
    assert.equal(await page.textContent('#statusBar'), 'Scanning...');
  }
  assert.deepEqual(await rowsOfAgent(), ['b0.txt']);
  // Through a few more polls nothing of the first scan comes back.
  await watching.waitForTimeout(1500);
  assert.deepEqual(await names(watching), ['b0.txt']);

  await other.click('#scanBtn');
  for (const page of [watching, other]) await until(page, '#statusBar', /^Scan stopped: 1 file processed$/, 5000);
  assert.deepEqual(await rowsOfAgent(), ['b0.txt']);
  await watching.close();
  await other.close();
});

test('an agent that goes away is said to, and so is its return', async () => {
  const dir = folder('gone', ['g0.txt'], 'g1.elf');
  const page = await browser.context.newPage();
  await page.goto(BASE + '/');
  await page.fill('#scanPath', dir);
  await page.click('#scanBtn');
  await until(page, '#progress', /waiting \d+s$/);

  await setup.agent.stop();
  await until(page, '#statusBar', /^The agent is not answering$/, 5000);
  assert.match(await page.textContent('#progress'), /^Trying again/);
  // The rows received stay in view.
  assert.deepEqual(await names(page), ['g0.txt']);

  setup.agent = await startAgent(cwd);
  await until(page, '#statusBar', /^The agent is answering again$/, 5000);
  // A new agent has run no scan: the page says it is ready, with no rows.
  await until(page, '#statusBar', /^Ready$/, 10000);
  assert.deepEqual(await names(page), []);
  assert.equal(await page.textContent('#scanBtn'), 'Scan');
  await page.close();
});
