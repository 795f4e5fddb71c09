// The "Watched folders" card and the watch settings. The card is fed fixture
// answers of the watch route through the browser's own request routing; the
// settings go through the real agent and its settings file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { BASE, launchBrowser, startAgent, tempDir } from './harness.mjs';

let cwd, agent, browser;
const SERVICE = 'http://127.0.0.1:9/none';

before(async () => {
  cwd = tempDir('brastow-watch-');
  writeFileSync(join(cwd, 'brastow.json'), JSON.stringify({ server_url: SERVICE, api_key: 'k' }));
  agent = await startAgent(cwd);
  browser = await launchBrowser();
  await browser.context.grantPermissions(['notifications'], { origin: BASE });
});

after(async () => {
  await browser?.close();
  await agent?.stop();
  rmSync(cwd, { recursive: true, force: true });
});

const row = (FileName, Status, Score = 0, Detail = '') => ({ Path: '/w/a/' + FileName, FileName, Status, Score, Detail });
const answer = (rows, { watch = ['/w/a'], folders = [{ path: '/w/a', watching: true, problem: '' }], from = 0, total, dropped = 0 } = {}) =>
  ({ watch, folders, rows, total: total ?? from + rows.length, from, dropped });

// A page whose watch route answers `fn(since)`, since null when not given;
// the queries it was asked are kept in `queries`.
async function watchPage(fn, { notify = false } = {}) {
  const page = await browser.context.newPage();
  const queries = [];
  await page.route('**/api/watch*', (route) => {
    const since = new URL(route.request().url()).searchParams.get('since');
    queries.push(since);
    route.fulfill({ contentType: 'application/json', body: JSON.stringify(fn(since === null ? null : Number(since))) });
  });
  if (notify) {
    // Notifications as the page raises them, the browser's own permission behind them.
    await page.addInitScript(() => {
      const Real = window.Notification;
      window.raised = [];
      window.asked = 0;
      window.Notification = class {
        constructor(title, options) { window.raised.push([title, options?.body]); }
        static get permission() { return Real.permission; }
        static requestPermission() { window.asked++; return Real.requestPermission(); }
      };
    });
  }
  let dialogs = 0;
  page.on('dialog', (d) => { dialogs++; d.dismiss(); });
  await page.goto(BASE + '/');
  return { page, queries, dialogs: () => dialogs };
}

const shownRows = (page) => page.$$eval('#watchRows .result', (els) => els.map((e) => [
  e.querySelector('.badge').className, e.querySelector('.name').textContent, e.className.replace(/^result ?/, '')]));
const folders = (page) => page.$$eval('#watchFolders > *', (els) => els.map((e) => e.innerText.replace(/\s+/g, ' ').trim()));
const rowCount = (page, n) => page.waitForFunction((k) => document.querySelectorAll('#watchRows .result').length === k, n, { timeout: 5000 });

test('the card shows each folder and its problem, and the rows newest first, hostile names inert', async () => {
  const hostile = '<img src=x onerror=alert(1)>\u202egpj.exe\u0007';
  const rows = [
    row('b.exe', 'benign', 0.0123, 'Score: 0.0123, Confidence: 0.9900'),
    row('m.exe', 'malware', 0.5, 'Score: 0.5000, Confidence: 0.9100'),
    row(hostile, 'ransomware', 1, 'Score: 1.0000, Confidence: 0.8000'),
    row('e.exe', 'error', 0, 'Read error: open /w/a/e.exe: permission denied'),
    row('s.txt', 'skipped', 0, 'Not a PE/ELF/Mach-O file'),
    { Path: '/w/a/setup.zip', Member: ['bin/app.exe'], FileName: 'app.exe', Status: 'benign', Score: 0.1, Detail: '' },
  ];
  const { page, dialogs } = await watchPage(() => answer(rows, {
    watch: ['/w/a', '/w/gone', '/w/new\u202e', '/w/shared'],
    folders: [{ path: '/w/a', watching: true, problem: '' },
      { path: '/w/gone', watching: false, problem: 'lstat /w/gone: no such file or directory' },
      { path: '/w/shared', watching: true, problem: '', walked: 58069 }],
  }));
  await rowCount(page, rows.length);
  assert.deepEqual(await folders(page), ['/w/a watching', '/w/gone lstat /w/gone: no such file or directory',
    '/w/new[U+202E] not watched yet', '/w/shared watching; 58069 folders walked each minute rather than watched']);
  assert.deepEqual(await shownRows(page), [
    ['badge badge-benign', 'setup.zip \u203A bin/app.exe', ''],
    ['badge badge-skipped', 's.txt', 'flagged'],
    ['badge badge-error', 'e.exe', 'flagged'],
    ['badge badge-ransomware', '<img src=x onerror=alert(1)>[U+202E]gpj.exe[U+0007]', 'flagged flag-ransomware'],
    ['badge badge-malware', 'm.exe', 'flagged flag-malware'],
    ['badge badge-benign', 'b.exe', ''],
  ]);
  const third = '#watchRows .result:nth-child(4)';
  assert.equal(await page.getAttribute(third + ' .name', 'title'), '/w/a/<img src=x onerror=alert(1)>[U+202E]gpj.exe[U+0007]');
  assert.equal(await page.getAttribute(third + ' .score', 'title'), 'Ransomware score 1.0000, confidence of the service 0.8000');
  assert.equal(await page.textContent('#watchRows .result:nth-child(3) .detail'), 'Read error: open /w/a/e.exe: permission denied');
  assert.equal(await page.getAttribute('#watchRows .result:first-child .name', 'title'), '/w/a/setup.zip \u203A bin/app.exe');
  assert.equal(await page.$$eval('#watchCard img', (els) => els.length), 0);
  assert.equal(dialogs(), 0);
  assert.equal(await page.$eval(third, (e) => getComputedStyle(e).borderLeftColor), 'rgb(248, 113, 113)');
  assert.equal(await page.textContent('#watchNote'), '');
  await page.close();
});

test('the card says when nothing is watched or found, and how many older rows it leaves out', async () => {
  const many = Array.from({ length: 600 }, (_, i) => row(`f${i + 100}.exe`, 'benign'));
  const cases = [
    [answer([], { watch: [], folders: [] }), ['No folder is watched. Add folders in Settings.'], '', 0],
    [answer([]), ['/w/a watching'], 'Nothing found yet', 0],
    // Rows found before the list was emptied stay to be seen.
    [answer([row('x.exe', 'malware')], { watch: [], folders: [] }), ['No folder is watched. Add folders in Settings.'], '', 1],
    [answer(many, { from: 100, dropped: 100 }), ['/w/a watching'],
      'Showing the newest 500 of 700 rows found; the agent no longer keeps the oldest 100', 500],
  ];
  for (const [fixture, wantFolders, note, n] of cases) {
    const { page } = await watchPage(() => fixture);
    await page.waitForFunction(() => document.getElementById('watchFolders').textContent !== '');
    await rowCount(page, n);
    assert.deepEqual(await folders(page), wantFolders);
    assert.equal(await page.textContent('#watchNote'), note);
    if (n === 500) {
      const names = (await shownRows(page)).map((r) => r[1]);
      assert.deepEqual([names[0], names.at(-1)], ['f699.exe', 'f200.exe']);
    }
    await page.close();
  }
});

test('new rows arrive by since= polling on top, one notification a poll, none for rows there at load', async () => {
  // The user turns notifications on: asked for on the click only.
  const first = await watchPage(() => answer([]), { notify: true });
  assert.equal(await first.page.textContent('#notifyBtn'), 'Notify me');
  await first.page.waitForTimeout(300);
  assert.equal(await first.page.evaluate(() => window.asked), 0);
  await first.page.click('#notifyBtn');
  await first.page.waitForFunction(() => document.getElementById('notifyBtn').textContent === 'Notifications on');
  assert.equal(await first.page.evaluate(() => window.asked), 1);
  await first.page.close();

  // A later page, notifications still on: what the agent holds at load is not new.
  let held = [row('a.exe', 'benign'), row('old.exe', 'malware', 0.6)];
  let base = 0;  // the index of held[0]; the agent let go of the rows before it
  const { page, queries } = await watchPage((since) => {
    const from = Math.max(since ?? 0, base);
    return answer(held.slice(Math.min(from, base + held.length) - base), { from: Math.min(from, base + held.length), dropped: base });
  }, { notify: true });
  assert.equal(await page.textContent('#notifyBtn'), 'Notifications on');
  await rowCount(page, 2);
  await page.$eval('#watchRows .result:last-child', (e) => { e.dataset.mark = 'kept'; });

  held = held.concat([row('x.exe', 'malware', 0.5), row('y\u202e.exe', 'ransomware', 0.9), row('z.exe', 'benign')]);
  await rowCount(page, 5);
  assert.deepEqual((await shownRows(page)).map((r) => r[1]), ['z.exe', 'y[U+202E].exe', 'x.exe', 'old.exe', 'a.exe']);
  // Prepended: the rows drawn before are still the same elements.
  assert.equal(await page.$eval('#watchRows .result:last-child', (e) => e.dataset.mark), 'kept');
  await page.waitForFunction(() => window.raised.length > 0);
  assert.deepEqual(await page.evaluate(() => window.raised), [['Ransomware in a watched folder', 'y[U+202E].exe: ransomware, and 1 more']]);
  assert.deepEqual(queries.slice(0, 2), [null, '2']);

  // Rows let go before they were asked for: the list as the agent holds it.
  held = [row('d1.exe', 'benign'), row('d2.exe', 'malware')];
  base = 8;
  await rowCount(page, 2);
  assert.deepEqual((await shownRows(page)).map((r) => r[1]), ['d2.exe', 'd1.exe']);
  assert.equal(await page.textContent('#watchNote'), 'Showing the newest 2 of 10 rows found; the agent no longer keeps the oldest 8');
  await page.waitForFunction(() => window.raised.length === 2);
  assert.deepEqual((await page.evaluate(() => window.raised))[1], ['Malware in a watched folder', 'd2.exe: malware']);

  // The agent started again: its rows count from 0, and all of them are new.
  held = [row('r.exe', 'ransomware', 1)];
  base = 0;
  await page.waitForFunction(() => document.querySelector('#watchRows .result .name')?.textContent === 'r.exe', null, { timeout: 5000 });
  assert.equal((await shownRows(page)).length, 1);
  await page.waitForFunction(() => window.raised.length === 3);
  assert.deepEqual((await page.evaluate(() => window.raised))[2], ['Ransomware in a watched folder', 'r.exe: ransomware']);
  // Each poll asked from where the one before ended; after the restart, from the first row.
  const asked = queries.filter((q, i) => q !== queries[i - 1]);
  assert.deepEqual(asked.slice(0, 3), [null, '2', '5']);
  assert.deepEqual(asked.slice(asked.indexOf('10'), asked.indexOf('10') + 2), ['10', '0']);
  await page.close();
});

test('a file that arrives again replaces its row, and a paused watch says why', async () => {
  const paused = 'the service refused the API key (401); trying again in 5 s';
  let rows = [row('a.exe', 'benign'), row('b.exe', 'benign')], total = 2;
  const { page } = await watchPage((since) => {
    const from = Math.min(since ?? 0, total);
    const kept = rows;
    return { watch: ['/w/a'], folders: [{ path: '/w/a', watching: true, problem: '' }], rows: kept.slice(Math.max(0, kept.length - (total - from))),
      total, from, dropped: 0, kept: kept.length, paused };
  });
  await rowCount(page, 2);
  assert.equal(await page.textContent('#watchFolders .paused'), 'Watching paused: ' + paused);
  // a.exe written again: the agent holds b.exe and the new a.exe.
  rows = [row('b.exe', 'benign'), row('a.exe', 'malware', 0.7)];
  total = 3;
  await page.waitForFunction(() => document.querySelector('#watchRows .result .name')?.textContent === 'a.exe' &&
    document.querySelectorAll('#watchRows .result').length === 2 && document.querySelector('#watchRows .result').classList.contains('flagged'));
  assert.deepEqual((await shownRows(page)).map((r) => r[1]), ['a.exe', 'b.exe']);
  assert.equal(await page.textContent('#watchNote'), '');
  await page.close();
});

test('the card keeps its rows while the agent does not answer', async () => {
  let up = true, failed;
  const down = new Promise((r) => { failed = r; });
  const page = await browser.context.newPage();
  await page.route('**/api/watch*', (route) => {
    if (up) return route.fulfill({ contentType: 'application/json', body: JSON.stringify(answer([row('m.exe', 'malware')])) });
    failed();
    return route.abort();
  });
  await page.goto(BASE + '/');
  await rowCount(page, 1);
  up = false;
  await down;
  await page.waitForTimeout(100);
  assert.deepEqual((await shownRows(page)).map((r) => r[1]), ['m.exe']);
  assert.deepEqual(await folders(page), ['/w/a watching']);
  await page.close();
});

test('the two lists are saved with the settings, and a refused list is said at its field', async () => {
  const file = join(cwd, 'brastow.json');
  const page = await browser.context.newPage();
  await page.goto(BASE + '/');
  await page.waitForFunction(() => document.getElementById('apiKey').value !== '');
  assert.equal(await page.inputValue('#watchList'), '');
  assert.match(await page.textContent('#watchCard'), /No folder is watched\. Add folders in Settings\./);
  assert.match(await page.textContent('.field-note'), /anchored at the scanned or watched folder.*\*\*\/build/);

  await page.fill('#watchList', ' /w/one \n\n/w/two\r\n');
  await page.fill('#excludeList', '**/build\n*.iso');
  await page.click('#saveBtn');
  await page.waitForFunction(() => document.getElementById('saveMsg').textContent === 'Settings saved');
  const saved = readFileSync(file, 'utf8');
  assert.deepEqual(JSON.parse(saved), { server_url: SERVICE, api_key: 'k', watch: ['/w/one', '/w/two'], exclude: ['**/build', '*.iso'] });
  // The agent's own watch route, as the card shows it.
  await page.waitForFunction(() => document.querySelectorAll('#watchFolders .watched').length === 2, null, { timeout: 5000 });
  assert.equal(await page.textContent('#watchFolders .watched .path'), '/w/one');
  assert.equal(await page.textContent('#watchNote'), 'Nothing found yet');
  await page.reload();
  await page.waitForFunction(() => document.getElementById('watchList').value !== '');
  assert.equal(await page.inputValue('#watchList'), '/w/one\n/w/two');
  assert.equal(await page.inputValue('#excludeList'), '**/build\n*.iso');

  const refusals = [
    ['#watchList', Array.from({ length: 65 }, (_, i) => '/w/' + i).join('\n'), '#watchMsg', 'Not saved: watch: at most 64 entries'],
    ['#excludeList', 'x'.repeat(4097), '#excludeMsg', 'Not saved: exclude: an entry is longer than 4096 bytes'],
  ];
  for (const [field, text, msg, want] of refusals) {
    await page.reload();
    await page.waitForFunction(() => document.getElementById('watchList').value !== '');
    await page.fill(field, text);
    await page.click('#saveBtn');
    await page.waitForFunction((m) => document.querySelector(m).textContent !== '', msg);
    assert.equal(await page.textContent(msg), want);
    assert.equal(await page.$eval(field, (e) => e.classList.contains('invalid')), true);
    assert.equal(await page.textContent('#configMsg'), '');
    assert.equal(await page.$eval('#serverUrl', (e) => e.classList.contains('invalid')), false);
    assert.equal(readFileSync(file, 'utf8'), saved);
  }
  // Emptied, a list is saved empty, and saving clears the refusal.
  await page.fill('#excludeList', '');
  await page.fill('#watchList', '');
  await page.click('#saveBtn');
  await page.waitForFunction(() => document.getElementById('excludeMsg').textContent === '');
  await page.waitForFunction(() => document.getElementById('saveMsg').textContent === 'Settings saved');
  assert.deepEqual(JSON.parse(readFileSync(file, 'utf8')), { server_url: SERVICE, api_key: 'k', watch: [], exclude: [] });
  await page.waitForFunction(() => /No folder is watched/.test(document.getElementById('watchFolders').textContent), null, { timeout: 5000 });
  await page.close();
});
