// The page's own behaviour in a real browser, against a scripted stand-in for
// the agent's routes that serves the very same page bytes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { BASE, launchBrowser } from './harness.mjs';

const pageBytes = readFileSync(process.env.BRASTOW_PAGE || new URL('../../build/src/page.html', import.meta.url));

const row = (FileName, Status, Score, Detail = '') => ({ Path: '/scan/dir/' + FileName, FileName, Status, Score, Detail });
const finalRows = [
  row('b1.exe', 'benign', 0.0001),
  row('s1.txt', 'skipped', 0),
  row('m1.exe', 'malware', 0.5, 'Score: 0.5000, Confidence: 0.9100'),
  row('empty-status.exe', '', 0.25),
  row('r1.exe', 'ransomware', 1),
  row('e1.exe', 'error', 0),
  row('b2.exe', 'benign', 0.123456),
  row('odd.exe', 'odd', 0),
  row('r2.exe', 'ransomware', 0.5),
];

const idle = { entries: null, scanning: false, total: 0, scan: 0,
  progress: { state: 'idle', path: '', examined: 0, current: '', wait: null, elapsed_ms: 0, sent: 0, cached: 0, error: '' } };

// What the stand-in does next: a list of answers per route, the last repeating;
// an answer may be a function of the poll's query.
let script;
const seen = { results: 0, queries: [], scanBodies: [], configBodies: [] };

function json(res, value) {
  res.writeHead(200, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(value) + '\n');
}

let server, browser;

before(async () => {
  server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const [path, query = ''] = req.url.split('?');
      if (path === '/api/config') {
        if (req.method === 'POST') seen.configBodies.push({ body, type: req.headers['content-type'] });
        return json(res, {});
      }
      if (path === '/api/scan') {
        seen.scanBodies.push({ body, type: req.headers['content-type'] });
        if (script.scanFails) return req.socket.destroy();
        return json(res, { status: 'started' });
      }
      if (path === '/api/results') {
        // Before the page asks for a scan, the agent has none to tell of.
        // (A page opened while a scan runs, or after one, joins it unasked.)
        if ((seen.scanBodies.length === 0 && !script.joined) || script.scanFails) return json(res, idle);
        seen.queries.push(query);
        const step = script.results[Math.min(seen.results++, script.results.length - 1)];
        if (step === 'fail') { res.writeHead(503); return res.end(); }
        return json(res, typeof step === 'function' ? step(query) : step);
      }
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(pageBytes);
    });
  });
  await new Promise((r) => server.listen(19080, '127.0.0.1', r));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await new Promise((r) => server.close(r));
});

function reset(s) {
  script = s;
  seen.results = 0;
  seen.queries = [];
  seen.scanBodies = [];
  seen.configBodies = [];
}

async function rowsOf(page) {
  return page.$$eval('#results .result', (els) => els.map((e) => [
    e.querySelector('.badge').className, e.querySelector('.badge').innerText,
    e.querySelector('.name').textContent, e.querySelector('.score').textContent]));
}

test('texts, fields and colours of the page', async () => {
  reset({ results: [idle] });
  const page = await browser.context.newPage();
  await page.goto(BASE + '/');
  assert.equal(await page.getAttribute('html', 'lang'), 'en');
  assert.equal(await page.textContent('#statusBar'), 'Ready');
  assert.match(await page.getAttribute('meta[name=viewport]', 'content'), /width=device-width/);
  assert.equal(await page.textContent('header h1'), 'Brastow');
  assert.equal((await page.textContent('header .version')).trim(), 'Agent v1.0.0');
  assert.deepEqual(await page.$$eval('.card h2', (els) => els.map((e) => e.textContent)), ['Scan Directory', 'Results', 'Watched folders', 'Settings']);
  // An example in this platform's own form.
  assert.equal(await page.getAttribute('#scanPath', 'placeholder'), 'Enter directory path (e.g., ~/Downloads)');
  assert.equal(await page.textContent('#scanBtn'), 'Scan');
  assert.deepEqual(await page.$$eval('.card label', (els) => els.map((e) => e.textContent)), ['Server', 'API Key', 'Watched folders', 'Exclusions']);
  assert.deepEqual(await page.$$eval('footer div', (els) => els.map((e) => e.textContent)), [
    'Disclaimer: Results are based on machine learning and may contain false positives/negatives.',
    'Always verify with additional security tools.']);
  // An answer without the settings leaves the fields empty.
  assert.equal(await page.inputValue('#serverUrl'), '');
  assert.equal(await page.inputValue('#apiKey'), '');

  const style = (sel, prop) => page.$eval(sel, (e, p) => getComputedStyle(e)[p], prop);
  const colours = [
    ['body', 'backgroundColor', 'rgb(26, 26, 46)'],
    ['body', 'color', 'rgb(238, 238, 238)'],
    ['header', 'backgroundColor', 'rgb(22, 33, 62)'],
    ['header h1', 'color', 'rgb(233, 69, 96)'],
    ['.card', 'backgroundColor', 'rgb(22, 33, 62)'],
    ['.card', 'borderTopColor', 'rgb(51, 51, 51)'],
    ['.card', 'borderTopWidth', '1px'],
    ['.card', 'borderTopLeftRadius', '8px'],
    ['.container', 'maxWidth', '900px'],
    ['#scanBtn', 'backgroundColor', 'rgb(233, 69, 96)'],
    ['#saveBtn', 'backgroundColor', 'rgb(15, 52, 96)'],
    ['#saveBtn', 'color', 'rgb(170, 170, 170)'],
    ['#saveBtn', 'borderTopColor', 'rgb(68, 68, 68)'],
    ['#serverUrl', 'backgroundColor', 'rgb(15, 52, 96)'],
    ['#serverUrl', 'borderTopColor', 'rgb(68, 68, 68)'],
    ['#statusBar', 'textAlign', 'center'],
    ['.card h2', 'textTransform', 'uppercase'],
    ['.card h2', 'color', 'rgb(136, 136, 136)'],
    // The new controls in the page's own style.
    ['#search', 'backgroundColor', 'rgb(15, 52, 96)'],
    ['#search', 'borderTopColor', 'rgb(68, 68, 68)'],
    ['#exportCsv', 'backgroundColor', 'rgb(15, 52, 96)'],
    ['#exportCsv', 'color', 'rgb(170, 170, 170)'],
    ['#exportCsv', 'borderTopColor', 'rgb(68, 68, 68)'],
    ['.list-head', 'textTransform', 'uppercase'],
    ['.list-head', 'color', 'rgb(136, 136, 136)'],
  ];
  await page.$eval('#resultsCard', (e) => { e.style.display = 'block'; });
  for (const [sel, prop, want] of colours) assert.equal(await style(sel, prop), want, `${sel} ${prop}`);
  assert.deepEqual(await page.$$eval('.list-head span', (els) => els.map((e) => e.textContent)), ['Status', 'File', 'Ransomware score']);
  assert.equal(await page.textContent('#exportCsv'), 'Export CSV');
  assert.equal(await page.textContent('#exportJsonl'), 'Export JSON lines');
  assert.equal(await page.getAttribute('#search', 'placeholder'), 'Search name or path');
  await page.focus('#serverUrl');
  assert.equal(await style('#serverUrl', 'borderTopColor'), 'rgb(233, 69, 96)');
  await page.hover('#scanBtn');
  assert.equal(await style('#scanBtn', 'backgroundColor'), 'rgb(199, 51, 80)');
  await page.hover('#saveBtn');
  assert.equal(await style('#saveBtn', 'backgroundColor'), 'rgb(26, 74, 138)');
  assert.equal(await style('#saveBtn', 'color'), 'rgb(238, 238, 238)');
  await page.close();
});

test('polling renders rank order, counters and scores, and says when the agent does not answer', async () => {
  reset({
    results: [
      'fail',  // a failed poll: said, and polling goes on
      { entries: [row('early.exe', 'benign', 0.75)], scanning: true, total: 1, scan: 3 },
      // The rest after early.exe, which stands in for the first final row.
      (q) => ({ entries: finalRows.slice(Math.max(1, Number(/since=(\d+)/.exec(q)[1]))), scanning: false, total: finalRows.length, scan: 3 }),
    ],
  });
  const page = await browser.context.newPage();
  await page.goto(BASE + '/');
  await page.fill('#scanPath', '\t /scan/dir \n');
  await page.click('#scanBtn');
  await page.waitForFunction(() => document.getElementById('statusBar').textContent === 'The agent is not answering', null, { timeout: 5000 });
  await page.waitForFunction(() => document.querySelectorAll('#results .result').length === 1, null, { timeout: 5000 });
  assert.equal(await page.textContent('#statusBar'), 'Scanning...');
  assert.match(await page.textContent('#progress'), /^The agent is answering again\./);
  assert.equal(await page.textContent('#scanBtn'), 'Stop');
  assert.deepEqual(await rowsOf(page), [['badge badge-benign', 'BENIGN', 'early.exe', '0.7500']]);

  await page.waitForFunction(() => document.getElementById('statusBar').textContent.startsWith('Scan complete'), null, { timeout: 5000 });
  assert.equal(await page.textContent('#statusBar'), 'Scan complete: 9 files processed');
  assert.equal(await page.isDisabled('#scanBtn'), false);
  assert.equal(await page.textContent('#scanBtn'), 'Scan');
  assert.deepEqual(seen.scanBodies, [{ body: '{"path":"/scan/dir"}', type: 'application/json' }]);

  assert.deepEqual(await rowsOf(page), [
    ['badge badge-ransomware', 'RANSOMWARE', 'r1.exe', '1.0000'],
    ['badge badge-ransomware', 'RANSOMWARE', 'r2.exe', '0.5000'],
    ['badge badge-malware', 'MALWARE', 'm1.exe', '0.5000'],
    ['badge badge-error', 'ERROR', 'e1.exe', '-'],
    ['badge badge-benign', 'BENIGN', 'early.exe', '0.7500'],
    ['badge badge-benign', 'BENIGN', 'b2.exe', '0.1235'],
    ['badge badge-skipped', 'SKIPPED', 's1.txt', '-'],
    ['badge', '', 'empty-status.exe', '0.2500'],
    ['badge', 'ODD', 'odd.exe', '-'],
  ]);
  const counters = await page.$$eval('#stats .stat', (els) => els.map((e) => [
    e.querySelector('.stat-label').textContent, e.querySelector('.stat-num').textContent, getComputedStyle(e.querySelector('.stat-num')).color]));
  assert.deepEqual(counters, [
    ['Benign', '2', 'rgb(52, 211, 153)'],
    ['Ransomware', '2', 'rgb(248, 113, 113)'],
    ['Malware', '1', 'rgb(251, 191, 36)'],
    ['Skipped', '1', 'rgb(102, 102, 102)'],
    ['Errors', '1', 'rgb(102, 102, 102)'],
  ]);
  const badge = (cls) => page.$eval('.' + cls, (e) => [getComputedStyle(e).backgroundColor, getComputedStyle(e).color]);
  assert.deepEqual(await badge('badge-benign'), ['rgb(6, 78, 59)', 'rgb(52, 211, 153)']);
  assert.deepEqual(await badge('badge-ransomware'), ['rgb(127, 29, 29)', 'rgb(248, 113, 113)']);
  assert.deepEqual(await badge('badge-malware'), ['rgb(120, 53, 15)', 'rgb(251, 191, 36)']);
  assert.deepEqual(await badge('badge-error'), ['rgb(51, 51, 51)', 'rgb(153, 153, 153)']);
  assert.deepEqual(await badge('badge-skipped'), ['rgb(34, 34, 34)', 'rgb(102, 102, 102)']);
  const score = await page.$eval('.score', (e) => [getComputedStyle(e).width, getComputedStyle(e).textAlign, getComputedStyle(e).color]);
  assert.deepEqual(score, ['80px', 'right', 'rgb(136, 136, 136)']);
  const name = await page.$eval('.name', (e) => [getComputedStyle(e).textOverflow, e.getAttribute('title')]);
  assert.deepEqual(name, ['ellipsis', '/scan/dir/r1.exe']);
  // The score's tooltip names it and gives the service's confidence.
  assert.equal(await page.getAttribute('#results .result:nth-child(3) .score', 'title'), 'Ransomware score 0.5000, confidence of the service 0.9100');
  assert.match(await page.getAttribute('#results .result:nth-child(4) .score', 'title'), /^Ransomware score: none/);

  // Polling goes on, asking only for rows after the ones held: none come twice.
  const polls = seen.results;
  await page.waitForTimeout(1300);
  assert.ok(seen.results > polls);
  assert.equal(seen.queries.at(-1), 'since=9&scan=3');
  assert.equal((await rowsOf(page)).length, 9);
  await page.close();
});

test('a scan request that fails says the agent is not answering; saving sends both fields', async () => {
  reset({ scanFails: true, results: [idle] });
  const page = await browser.context.newPage();
  await page.goto(BASE + '/');
  await page.fill('#scanPath', '/x');
  await page.click('#scanBtn');
  await page.waitForFunction(() => document.getElementById('statusBar').textContent === 'The agent is not answering', null, { timeout: 5000 });
  assert.equal(await page.textContent('#scanBtn'), 'Scan');

  // Saving sends both fields untrimmed as JSON, then says so.
  await page.fill('#serverUrl', ' https://a.example ');
  await page.fill('#apiKey', 'k"2');
  await page.click('#saveBtn');
  await page.waitForFunction(() => document.getElementById('saveMsg').textContent === 'Settings saved');
  assert.deepEqual(seen.configBodies, [{ body: '{"server_url":" https://a.example ","api_key":"k\\"2"}', type: 'application/json' }]);
  await page.close();
});

test('50,000 rows come in pieces, rows of the scan before are dropped, and the list scrolls to its last row', async () => {
  const status = (i) => (i % 10 === 0 ? 'malware' : i % 10 === 1 ? 'odd' : 'benign');
  const rows = Array.from({ length: 50000 }, (_, i) => row(`f${i}.exe`, status(i), i % 10 === 0 ? 0.5 : 0));
  // The rows after the caller's, as the agent answers: all of them for a
  // caller that held another scan's.
  const piece = (to, scanning) => (q) => {
    const m = /since=(\d+)(?:&scan=(\d+))?/.exec(q);
    const since = m[2] === '5' ? Number(m[1]) : 0;
    return { entries: rows.slice(since, to), scanning, total: to, scan: 5 };
  };
  reset({
    results: [
      // Asked before this scan began: a row of the one before.
      { entries: [row('old.exe', 'ransomware', 1)], scanning: true, total: 1, scan: 4 },
      piece(20000, true),
      piece(40000, true),
      piece(50000, false),
    ],
  });
  const page = await browser.context.newPage();
  await page.goto(BASE + '/');
  await page.fill('#scanPath', '/big');
  await page.click('#scanBtn');
  await page.waitForFunction(() => document.getElementById('statusBar').textContent.startsWith('Scan complete'), null, { timeout: 15000 });
  assert.equal(await page.textContent('#statusBar'), 'Scan complete: 50000 files processed');
  // Each poll asked only for the rows it had not seen, of the scan it knew.
  assert.deepEqual(seen.queries.slice(0, 4), ['since=0', 'since=1&scan=4', 'since=20000&scan=5', 'since=40000&scan=5']);

  const counters = await page.$$eval('#stats .stat', (els) => els.map((e) => e.innerText.replace(/\s+/g, ' ').trim()));
  assert.deepEqual(counters, ['40000 Benign', '0 Ransomware', '5000 Malware', '0 Skipped', '0 Errors']);
  const drawn = await rowsOf(page);
  assert.ok(drawn.length > 5 && drawn.length < 100, `${drawn.length} rows drawn`);
  assert.deepEqual(drawn.slice(0, 2), [
    ['badge badge-malware', 'MALWARE', 'f0.exe', '0.5000'],
    ['badge badge-malware', 'MALWARE', 'f10.exe', '0.5000'],
  ]);

  // The row in view at a given place, once the list has followed the scroll.
  const rowsInView = async (scrollTop) => {
    await page.$eval('#results', (e, t) => { e.scrollTop = t; }, scrollTop);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    return page.$$eval('#results .result', (els) => {
      const box = document.getElementById('results').getBoundingClientRect();
      return els.filter((e) => {
        const r = e.getBoundingClientRect();
        return r.bottom > box.top + 1 && r.top < box.bottom - 1;
      }).map((e) => [e.querySelector('.name').textContent, e.querySelector('.badge').className,
        Math.round(e.getBoundingClientRect().top - box.top), Math.round(box.bottom - e.getBoundingClientRect().bottom)]);
    });
  };
  // Where the malware rows end, the benign rows begin, each group in arrival order.
  const middle = await rowsInView(4999 * 48);
  assert.deepEqual(middle.slice(0, 3).map((r) => r.slice(0, 3)), [
    ['f49990.exe', 'badge badge-malware', 0], ['f2.exe', 'badge badge-benign', 48], ['f3.exe', 'badge badge-benign', 96]]);
  // At the end, the last row of the other statuses, in full view at the bottom.
  const end = await rowsInView(1e9);
  assert.deepEqual(end.slice(-3).map((r) => r.slice(0, 2)), [
    ['f49971.exe', 'badge'], ['f49981.exe', 'badge'], ['f49991.exe', 'badge']]);
  assert.equal(end.at(-1)[3], 0);
  assert.equal(await page.$eval('#results .result:last-child .name', (e) => e.getAttribute('title')), '/scan/dir/f49991.exe');
  await page.close();
});

test('a member of a container shows the container and the path inside, the whole path in its tooltip', async () => {
  const member = { Path: '/scan/dir/setup.zip', Member: ['inner.tar.gz', 'setup/app.exe'], FileName: 'app.exe',
    Status: 'benign', Score: 0.1, Detail: '' };
  const own = { Path: 'C:\\scan\\dir\\setup.zip', FileName: 'setup.zip', Status: 'skipped', Score: 0, Detail: 'zip: 3 entries' };
  const windowsMember = { ...member, Path: 'C:\\scan\\dir\\setup.zip' };
  reset({ results: [{ entries: [member, windowsMember, own], scanning: false, total: 3 }] });
  const page = await browser.context.newPage();
  await page.goto(BASE + '/');
  await page.fill('#scanPath', '/scan/dir');
  await page.click('#scanBtn');
  await page.waitForFunction(() => document.querySelectorAll('#results .result').length === 3, null, { timeout: 5000 });
  const names = await page.$$eval('#results .result .name', (all) => all.map((e) => [e.textContent, e.getAttribute('title')]));
  assert.deepEqual(names, [
    ['setup.zip \u203A inner.tar.gz \u203A setup/app.exe', '/scan/dir/setup.zip \u203A inner.tar.gz \u203A setup/app.exe'],
    ['setup.zip \u203A inner.tar.gz \u203A setup/app.exe', 'C:\\scan\\dir\\setup.zip \u203A inner.tar.gz \u203A setup/app.exe'],
    ['setup.zip', 'C:\\scan\\dir\\setup.zip'],
  ]);
  await page.close();
});

// A scan the page joins after a reload: rows of every status, a benign row
// whose service answered a score of 0 last in a long list.
const joinedProgress = { state: 'complete', path: '/scan/dir', examined: 64, processed: 64, current: '', wait: null, elapsed_ms: 1200,
  sent: 62, cached: 0, error: '' };
const joinedRows = [
  row('e.exe', 'error', 0, 'Read error: permission denied'),
  row('r.exe', 'ransomware', 0.9, 'Score: 0.9000, Confidence: 0.9000'),
  row('s.txt', 'skipped', 0, 'Not an executable'),
  row('odd.exe', 'odd', 0.2),
  ...Array.from({ length: 59 }, (_, i) => row(`b${i}.exe`, 'benign', 0.1, 'Score: 0.1000, Confidence: 0.9000')),
  row('zero.exe', 'benign', 0, 'Score: 0.0000, Confidence: 1.0000'),
];
// The rows after the caller's, as the agent answers.
const joined = (q) => ({ entries: joinedRows.slice(Number(/since=(\d+)/.exec(q)?.[1] ?? 0)), scanning: false,
  total: joinedRows.length, scan: 2, progress: joinedProgress });

test('a scan joined after a reload: its folder, a score of 0, the detail in view, one name column, the no-match text', async () => {
  reset({ joined: true, results: [joined] });
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1000, height: 700 });
  await page.goto(BASE + '/');
  await page.waitForFunction(() => document.getElementById('statusBar').textContent.startsWith('Scan complete'), null, { timeout: 5000 });
  assert.equal(await page.inputValue('#scanPath'), '/scan/dir');

  // Every name starts where the column head does, whatever its badge; rows
  // the service gave nothing for keep the mark, a score of 0 is a number.
  const head = await page.$eval('.list-head .head-file', (e) => Math.round(e.getBoundingClientRect().left));
  const drawn = () => page.$$eval('#results .result', (els) => els.map((e) => [e.querySelector('.name').textContent,
    e.querySelector('.score').textContent, Math.round(e.querySelector('.file').getBoundingClientRect().left)]));
  const top = await drawn();
  await page.$eval('#results', (e) => { e.scrollTop = 1e9; });
  await page.waitForFunction(() => [...document.querySelectorAll('#results .result .name')].some((e) => e.textContent === 'zero.exe'));
  const bottom = await drawn();
  const shown = new Map([...top, ...bottom].map((r) => [r[0], r[1]]));
  for (const [name, score] of [['r.exe', '0.9000'], ['e.exe', '-'], ['b0.exe', '0.1000'], ['s.txt', '-'], ['odd.exe', '0.2000'], ['zero.exe', '0.0000']]) {
    assert.equal(shown.get(name), score, name);
  }
  assert.deepEqual([...new Set([...top, ...bottom].map((r) => r[2]))], [head]);

  // The last row, at the bottom of the list's own scroll box: its detail
  // opens in view.
  const zero = page.locator('#results .result', { hasText: 'zero.exe' });
  assert.equal(await zero.locator('.score').getAttribute('title'), 'Ransomware score 0.0000, confidence of the service 1.0000');
  await zero.click();
  await page.waitForFunction(() => {
    const r = document.getElementById('detail').getBoundingClientRect();
    return r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight;
  }, null, { timeout: 3000 });
  const facts = await page.$$eval('#detail dt', (dts) => Object.fromEntries(dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
  assert.equal(facts['Ransomware score'], '0.0000');
  assert.equal(facts['Confidence'], '1.0000');

  // A search that finds nothing says so; one that finds rows says nothing.
  assert.equal(await page.textContent('#noMatch'), '');
  await page.fill('#search', 'no-such-name');
  await page.waitForFunction(() => document.getElementById('noMatch').textContent !== '', null, { timeout: 3000 });
  assert.equal(await page.textContent('#noMatch'), 'No file name or path holds \u201cno-such-name\u201d');
  assert.equal(await page.$$eval('#results .result', (els) => els.length), 0);
  await page.fill('#search', 'zero');
  await page.waitForFunction(() => document.querySelectorAll('#results .result').length === 1, null, { timeout: 3000 });
  assert.equal(await page.textContent('#noMatch'), '');
  await page.close();
});

test('the save message stays beside its button and the scan keeps its status; Scan is off while the agent is away', async () => {
  reset({ joined: true, results: [joined] });
  const page = await browser.context.newPage();
  await page.goto(BASE + '/');
  const done = 'Scan complete: ' + joinedRows.length + ' files processed';
  await page.waitForFunction((t) => document.getElementById('statusBar').textContent === t, done, { timeout: 5000 });
  await page.click('#saveBtn');
  await page.waitForFunction(() => document.getElementById('saveMsg').textContent === 'Settings saved', null, { timeout: 3000 });
  // Polls come and go; the message stays where it was said, the status is the scan's.
  const polls = seen.results;
  await page.waitForTimeout(1500);
  assert.ok(seen.results > polls);
  assert.equal(await page.textContent('#saveMsg'), 'Settings saved');
  assert.equal(await page.textContent('#statusBar'), done);
  const [btn, msg] = await Promise.all(['#saveBtn', '#saveMsg'].map((sel) => page.$eval(sel, (e) => e.getBoundingClientRect().toJSON())));
  assert.ok(msg.left >= btn.right && msg.left - btn.right < 40, `message at ${msg.left}, button ends at ${btn.right}`);
  assert.ok(msg.top < btn.bottom && msg.bottom > btn.top, 'the message is on the button\'s line');
  // A changed setting is not yet saved.
  await page.fill('#apiKey', 'k2');
  assert.equal(await page.textContent('#saveMsg'), '');

  // The agent goes away: nothing can be started, until it is back.
  assert.equal(await page.isDisabled('#scanBtn'), false);
  script.results = ['fail'];
  seen.results = 0;
  await page.waitForFunction(() => document.getElementById('statusBar').textContent === 'The agent is not answering', null, { timeout: 5000 });
  assert.equal(await page.isDisabled('#scanBtn'), true);
  script.results = [joined];
  seen.results = 0;
  await page.waitForFunction((t) => document.getElementById('statusBar').textContent === t, done, { timeout: 5000 });
  assert.equal(await page.isDisabled('#scanBtn'), false);
  await page.close();
});
