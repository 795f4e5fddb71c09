// The page through a scan of a very large folder: the real agent and a
// headless Chromium page, as a user would run it. Prints the bytes per poll,
// the longest main-thread task of the page while the scan runs (Long Tasks
// API), the time from the scan's end to "Scan complete" on the page and the
// agent's peak memory, each against its goal, and checks that the page ends
// with the right counters and can scroll to the list's last row.
// usage: BRASTOW_AGENT=build/bin/brastow-agent node bench/page_million.mjs DIR
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { BASE, launchBrowser, startAgent, tempDir } from '../tests/web/harness.mjs';

const dir = process.argv[2];
const GOAL_TASK_MS = 100, GOAL_COMPLETE_MS = 2000, GOAL_PEAK_MIB = 400;
const MiB = 1 << 20;

function peakMiB(pid) {
  const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmHWM:\s+(\d+) kB/m);
  return m ? Number(m[1]) / 1024 : NaN;
}

const cwd = tempDir('brastow-bench-page-');
// Nothing in the folder reaches the service; the address answers nothing.
writeFileSync(join(cwd, 'brastow.json'), '{\n  "server_url": "http://127.0.0.1:9",\n  "api_key": "bench"\n}', { mode: 0o600 });
const agent = await startAgent(cwd);
const browser = await launchBrowser();
let failed = false;
try {
  const page = await browser.context.newPage();
  // The polls, whichever of the page's threads makes them.
  const polls = [];
  browser.context.on('requestfinished', (req) => {
    if (req.url().includes('/api/results')) polls.push(req.sizes().then((s) => s.responseBodySize));
  });
  await page.addInitScript(() => {
    const bench = { tasks: [], complete: 0 };
    window.__bench = bench;
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) bench.tasks.push([e.startTime, e.duration]);
    }).observe({ type: 'longtask', buffered: true });
    document.addEventListener('DOMContentLoaded', () => {
      const bar = document.getElementById('statusBar');
      new MutationObserver(() => {
        if (!bench.complete && bar.textContent.startsWith('Scan complete')) bench.complete = Date.now();
      }).observe(bar, { childList: true, characterData: true, subtree: true });
    });
  });
  await page.goto(BASE + '/');
  await page.fill('#scanPath', dir);
  const clickedAt = await page.evaluate(() => performance.now());
  const started = Date.now();
  await page.click('#scanBtn');

  // The scan's end as the agent itself reports it, asked for no rows at all.
  let scanEnd = 0;
  while (!scanEnd) {
    const r = await (await fetch(BASE + '/api/results?since=18446744073709551615')).json();
    if (r.scan >= 1 && !r.scanning) scanEnd = Date.now();
    else await new Promise((res) => setTimeout(res, 20));
  }
  const peakScan = peakMiB(agent.pid);
  try {
    await page.waitForFunction(() => window.__bench.complete > 0, null, { timeout: 600000, polling: 100 });
  } catch (e) {
    const state = await page.textContent('#statusBar');
    throw new Error(`no "Scan complete" on the page: status "${state}" after ${polls.length} polls`);
  }
  await page.waitForTimeout(500);

  const b = await page.evaluate((from) => {
    const tasks = window.__bench.tasks.filter(([t]) => t >= from).map(([, d]) => d);
    return { tasks, complete: window.__bench.complete, heap: performance.memory ? performance.memory.usedJSHeapSize : 0 };
  }, clickedAt);
  const status = await page.textContent('#statusBar');
  const counters = await page.$$eval('#stats .stat', (els) => els.map((e) => e.innerText.replace(/\s+/g, ' ').trim()));

  // The list's end, far past the height a browser gives one element.
  await page.$eval('#results', (e) => { e.scrollTop = 1e12; });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const lastRow = await page.$$eval('#results .result', (els) => {
    const box = document.getElementById('results').getBoundingClientRect();
    const e = els[els.length - 1];
    return { title: e.querySelector('.name').getAttribute('title'), gap: Math.round(box.bottom - e.getBoundingClientRect().bottom) };
  });

  // The whole list in one answer, as before: its size, time and what it costs the agent.
  const wholeStart = Date.now();
  const whole = await (await fetch(BASE + '/api/results')).arrayBuffer();
  const wholeMs = Date.now() - wholeStart;
  const peakAfterWhole = peakMiB(agent.pid);

  const total = Number(status.match(/(\d+) files/)?.[1] ?? 0);
  const bytes = await Promise.all(polls);
  const sum = bytes.reduce((a, x) => a + x, 0);
  const longest = Math.max(0, ...b.tasks);
  const completeMs = b.complete - scanEnd;
  const expectLast = join(dir, 'd' + String(Math.floor((total - 2) / 1000)).padStart(4, '0'), 'f' + String(total - 2).padStart(7, '0') + '.txt');
  const checks = [
    ['status line', status === `Scan complete: ${total} files processed`, status],
    ['counters', counters[3] === `${total - total / 1000} Skipped` && counters[4] === `${total / 1000} Errors`, counters.join(', ')],
    ['last row at the end of the list', lastRow.title === expectLast && lastRow.gap === 0, `${lastRow.title} (${lastRow.gap} px from the bottom)`],
  ];
  const mark = (ok) => (ok ? 'ok' : 'OVER');
  console.log(`page benchmark: ${total} rows, scan ${((scanEnd - started) / 1000).toFixed(1)} s (shared machine, figures are noisy)`);
  console.log(`  polls                     ${bytes.length}, ${(sum / MiB).toFixed(1)} MiB in all; the whole list in one answer is ${(whole.byteLength / MiB).toFixed(1)} MiB (ratio ${(sum / whole.byteLength).toFixed(3)})`);
  console.log(`  bytes per poll            mean ${(sum / Math.max(1, bytes.length) / MiB).toFixed(2)} MiB, largest ${(Math.max(0, ...bytes) / MiB).toFixed(2)} MiB`);
  console.log(`  longest page task         ${longest.toFixed(0)} ms (${b.tasks.length} tasks over 50 ms; goal <= ${GOAL_TASK_MS} ms)  ${mark(longest <= GOAL_TASK_MS)}`);
  console.log(`  scan end to "Scan complete" ${completeMs} ms (goal <= ${GOAL_COMPLETE_MS} ms)  ${mark(completeMs <= GOAL_COMPLETE_MS)}`);
  console.log(`  agent peak memory         ${peakScan.toFixed(0)} MiB during the scan (goal <= ${GOAL_PEAK_MIB} MiB)  ${mark(peakScan <= GOAL_PEAK_MIB)}; ${peakAfterWhole.toFixed(0)} MiB after one whole-list answer (${wholeMs} ms)`);
  console.log(`  page JS heap              ${(b.heap / MiB).toFixed(0)} MiB`);
  for (const [name, ok, detail] of checks) {
    console.log(`  check: ${name.padEnd(32)} ${ok ? 'ok' : 'FAILED'}  ${detail}`);
    failed ||= !ok;
  }
} finally {
  await browser.close();
  await agent.stop();
  rmSync(cwd, { recursive: true, force: true });
}
process.exitCode = failed ? 1 : 0;
