// The built-in page in a real browser against the real agent.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { BASE, launchBrowser, startAgent, tempDir } from './harness.mjs';

let cwd, agent, browser;
// Nothing reaches a service: the address answers nothing.
const SERVICE = 'http://127.0.0.1:9/none';

before(async () => {
  cwd = tempDir();
  writeFileSync(join(cwd, 'brastow.json'), JSON.stringify({ server_url: SERVICE, api_key: 'secret-1' }));
  agent = await startAgent(cwd);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await agent?.stop();
  rmSync(cwd, { recursive: true, force: true });
});

const savedSaid = (page) =>
  page.waitForFunction(() => document.getElementById('saveMsg').textContent === 'Settings saved', null, { timeout: 15000 });

const statusIs = (page, re, timeout = 15000) =>
  page.waitForFunction((src) => new RegExp(src).test(document.getElementById('statusBar').textContent), re.source, { timeout });

async function rowsOf(page) {
  return page.$$eval('#results .result', (els) => els.map((e) => ({
    badge: e.querySelector('.badge').innerText,
    cls: e.querySelector('.badge').className,
    name: e.querySelector('.name').textContent,
    title: e.querySelector('.name').getAttribute('title'),
    folder: e.querySelector('.folder').textContent,
    detail: e.querySelector('.detail')?.textContent ?? null,
    score: e.querySelector('.score').textContent,
  })));
}

test('loads at Ready with the settings filled in, saves them, and refuses a URL the client would refuse', async () => {
  const page = await browser.context.newPage();
  await page.goto(BASE + '/');
  assert.equal(await page.title(), 'Brastow Agent');
  assert.equal(await page.textContent('#statusBar'), 'Ready');
  assert.equal(await page.isVisible('#resultsCard'), false);
  await page.waitForFunction(() => document.getElementById('apiKey').value !== '');
  assert.equal(await page.inputValue('#serverUrl'), SERVICE);
  assert.equal(await page.inputValue('#apiKey'), 'secret-1');
  assert.equal(await page.getAttribute('#apiKey', 'type'), 'password');

  await page.fill('#serverUrl', 'http://127.0.0.1:9/other');
  await page.fill('#apiKey', 'k<&>2');
  await page.click('text=Save');
  await savedSaid(page);
  // The file holds both settings in its four-line layout.
  const saved = '{\n  "server_url": "http://127.0.0.1:9/other",\n  "api_key": "k\\u003c\\u0026\\u003e2"\n}';
  assert.equal(readFileSync(join(cwd, 'brastow.json'), 'utf8'), saved);
  assert.equal(await page.textContent('#configMsg'), '');

  // Refused with the client's own reason; nothing is saved, the key beside it neither.
  for (const url of ['not a url', '', 'http://scan.example', 'https://', 'https://scan.example:99999']) {
    await page.evaluate(() => { document.getElementById('statusBar').textContent = '-'; });
    await page.fill('#serverUrl', url);
    await page.fill('#apiKey', 'not-taken');
    await page.click('#saveBtn');
    await page.waitForFunction(() => document.getElementById('configMsg').textContent !== '');
    // The client's own reason.
    assert.match(await page.textContent('#configMsg'), /^Not saved: \S/, url);
    assert.equal(await page.textContent('#statusBar'), '-');
    assert.equal(readFileSync(join(cwd, 'brastow.json'), 'utf8'), saved, url);
    assert.deepEqual(await (await fetch(BASE + '/api/config')).json(), { server_url: 'http://127.0.0.1:9/other', api_key: 'k<&>2' });
  }
  // A good URL again clears the message; blanks around it are no part of it.
  await page.fill('#serverUrl', '  ' + SERVICE + ' ');
  await page.fill('#apiKey', 'secret-1');
  await page.click('#saveBtn');
  await page.waitForFunction(() => document.getElementById('configMsg').textContent === '');
  await savedSaid(page);
  assert.equal((await (await fetch(BASE + '/api/config')).json()).server_url, SERVICE);
  await page.close();
});

test('a scan without a service set says where to set one, and starts nothing', async () => {
  const page = await browser.context.newPage();
  await page.goto(BASE + '/');
  await page.waitForFunction(() => document.getElementById('apiKey').value !== '');
  await page.fill('#apiKey', 'placeholder-api-token-unset');
  await page.click('#saveBtn');
  await savedSaid(page);
  await page.fill('#scanPath', tempDir('brastow-unset-'));
  await page.click('#scanBtn');
  await page.waitForFunction(() => document.getElementById('pathMsg').textContent !== '');
  assert.equal(await page.textContent('#pathMsg'), "Set the scanning service's URL and key in Settings first");
  // Settings is open at the field to fill in.
  assert.equal(await page.evaluate(() => document.activeElement.id), 'apiKey');
  assert.equal(await page.textContent('#scanBtn'), 'Scan');
  await page.fill('#apiKey', 'secret-1');
  await page.click('#saveBtn');
  await savedSaid(page);
  await page.close();
});

test('a scan shows its rows with folder and reason, literally, and a row keeps its selection', async () => {
  const dir = tempDir('brastow-scan-');
  mkdirSync(join(dir, 'sub'));
  const names = ['<img src=x onerror=alert(1)>.txt', 'rlo\u202egpj.exe', 'tab\there\u2067.txt'];
  for (const n of names) writeFileSync(join(dir, n), 'plain text, not an executable');
  writeFileSync(join(dir, 'sub', 'tiny'), 'MZ');
  writeFileSync(join(dir, 'a.exe'), Buffer.from([0x4d, 0x5a, 0, 0, 1, 2, 3, 4]));
  const page = await browser.context.newPage();
  let dialogs = 0;
  page.on('dialog', (d) => { dialogs++; d.dismiss(); });
  await page.goto(BASE + '/');

  // An empty path is told at the field, and starts nothing.
  await page.fill('#scanPath', '   ');
  await page.click('#scanBtn');
  assert.equal(await page.textContent('#pathMsg'), 'Enter the path of a folder or file to scan.');
  assert.equal(await page.textContent('#statusBar'), 'Ready');
  assert.equal(await page.$eval('#scanPath', (e) => getComputedStyle(e).borderTopColor), 'rgb(248, 113, 113)');

  await page.fill('#scanPath', '  ' + dir + '  ');
  assert.equal(await page.textContent('#pathMsg'), '');
  await page.click('#scanBtn');
  assert.equal(await page.isVisible('#resultsCard'), true);
  await statusIs(page, /^Scan complete: /);
  assert.equal(await page.textContent('#statusBar'), 'Scan complete: 5 files processed');
  assert.equal(await page.textContent('#scanBtn'), 'Scan');
  assert.equal(await page.isDisabled('#scanBtn'), false);
  assert.match(await page.textContent('#progress'), /^Took \d+(\.\d)? s · 5 files examined · 0 sent to the service$/);

  const rows = await rowsOf(page);
  // a.exe fails in its extractor: an error with its reason, ranked before the skipped rows.
  assert.deepEqual(rows.map((r) => [r.badge, r.name, r.score]), [
    ['ERROR', 'a.exe', '-'],
    ['SKIPPED', '<img src=x onerror=alert(1)>.txt', '-'],
    ['SKIPPED', 'rlo[U+202E]gpj.exe', '-'],
    ['SKIPPED', 'tiny', '-'],
    ['SKIPPED', 'tab[U+0009]here[U+2067].txt', '-'],
  ]);
  assert.equal(rows[0].cls, 'badge badge-error');
  assert.ok(rows[0].detail.length > 0, 'the error row shows its reason');
  assert.equal(rows[1].title, join(dir, '<img src=x onerror=alert(1)>.txt'));
  assert.equal(rows[1].folder, dir);
  assert.equal(rows[1].detail, 'Not a PE/ELF/Mach-O file');
  assert.equal(rows[3].title, join(dir, 'sub', 'tiny'));
  assert.equal(rows[3].folder, join(dir, 'sub'));
  assert.equal(rows[3].detail, 'File too small');
  assert.equal(await page.$$eval('#results img', (els) => els.length), 0);
  assert.equal(dialogs, 0);
  // Names, folders and reasons are isolated: a right-to-left name cannot
  // reorder what is shown beside it.
  assert.equal(await page.$eval('#results .name', (e) => getComputedStyle(e).unicodeBidi), 'isolate');

  const counters = await page.$$eval('#stats .stat', (els) => els.map((e) => e.innerText.replace(/\s+/g, ' ').trim()));
  assert.deepEqual(counters, ['0 Benign', '0 Ransomware', '0 Malware', '4 Skipped', '1 Errors']);
  assert.equal(await page.textContent('.list-head .score'), 'Ransomware score');

  // A selected row shows all its facts, and stays selected through the polls' redraws.
  await page.click('#results .result:nth-child(4)');
  await page.waitForTimeout(2200);
  assert.equal(await page.$eval('#results .result:nth-child(4)', (e) => e.classList.contains('selected')), true);
  assert.equal(await page.$$eval('#results .result.selected', (els) => els.length), 1);
  const facts = await page.$$eval('#detail dd', (els) => els.map((e) => e.textContent));
  assert.deepEqual(facts, ['tiny', join(dir, 'sub'), join(dir, 'sub', 'tiny'), 'skipped', '-', '-', 'File too small']);
  await page.close();
  rmSync(dir, { recursive: true, force: true });
});

test('a root that does not exist fails the scan with its reason; a relative path or ~ is made full', async () => {
  const page = await browser.context.newPage();
  await page.goto(BASE + '/');
  const missing = join(cwd, 'no such folder');
  // The agent works in cwd, which is also its HOME here.
  for (const typed of [missing, 'no such folder', '~/no such folder']) {
    await page.fill('#scanPath', typed);
    await page.click('#scanBtn');
    await page.waitForFunction((m) => document.getElementById('scanPath').value === m, missing, { timeout: 15000 });
    await statusIs(page, /^Scan failed: /);
    const reason = `Read error: lstat ${missing}: no such file or directory`;
    assert.equal(await page.textContent('#statusBar'), 'Scan failed: ' + reason, typed);
    const rows = await rowsOf(page);
    assert.deepEqual(rows.map((r) => [r.badge, r.title, r.detail]), [['ERROR', missing, reason]]);
    const counters = await page.$$eval('#stats .stat', (els) => els.map((e) => e.innerText.replace(/\s+/g, ' ').trim()));
    assert.equal(counters[4], '1 Errors');
    await page.evaluate(() => { document.getElementById('statusBar').textContent = '-'; });
  }
  await page.close();
});

test('a service that cannot be reached ends the scan, and the files left are counted', async () => {
  const dir = tempDir('brastow-unreached-');
  const program = readFileSync('/bin/true');
  for (let i = 0; i < 5; i++) writeFileSync(join(dir, 'p' + i), Buffer.concat([program, Buffer.from(String(i))]));
  const page = await browser.context.newPage();
  await page.goto(BASE + '/');
  await page.fill('#scanPath', dir);
  await page.click('#scanBtn');
  await statusIs(page, /^Scan failed: /);
  // Three failures to connect in a row end it; the two files after have no row.
  assert.match(await page.textContent('#statusBar'),
    /^Scan failed: cannot reach the service at 127\.0\.0\.1:9: .+; 2 files not examined$/);
  assert.equal((await rowsOf(page)).length, 3);
  assert.match(await page.textContent('#progress'), /^Took .+ · 3 files examined · 0 sent to the service$/);
  await page.close();
  rmSync(dir, { recursive: true, force: true });
});

// A small RFC 4180 reader: the fields of each record.
function readCsv(text) {
  const records = [];
  let rec = [], field = '', i = 0, quoted = false;
  while (i < text.length) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') { field += '"'; i += 2; continue; }
      if (c === '"') { quoted = false; i++; continue; }
      field += c; i++; continue;
    }
    if (c === '"') { quoted = true; i++; continue; }
    if (c === ',') { rec.push(field); field = ''; i++; continue; }
    if (c === '\r' && text[i + 1] === '\n') { rec.push(field); records.push(rec); rec = []; field = ''; i += 2; continue; }
    field += c; i++;
  }
  assert.equal(field, '');
  assert.equal(rec.length, 0);
  return records;
}

test('filter, search and export at 50,000 rows: the export is the text brastow-scan writes', async () => {
  const dir = tempDir('brastow-many-');
  const odd = ['a,b.txt', 'say "hi".txt', 'two\r\nlines\n.txt', '<b>&amp;.txt', 'rlo\u202egpj.exe'];
  for (const n of odd) writeFileSync(join(dir, n), 'text');
  for (let d = 0; d < 50; d++) {
    const sub = join(dir, 'd' + String(d).padStart(2, '0'));
    mkdirSync(sub);
    for (let i = 0; i < 1000; i++) writeFileSync(join(sub, `f${d * 1000 + i}.${i % 100 === 0 ? 'exe' : 'txt'}`), i % 100 === 0 ? 'MZ' : 'text');
  }
  const total = 50000 + odd.length;
  const page = await browser.context.newPage();
  await page.goto(BASE + '/');
  await page.fill('#scanPath', dir);
  await page.click('#scanBtn');
  await statusIs(page, /^Scan complete: /, 120000);
  assert.equal(await page.textContent('#statusBar'), `Scan complete: ${total} files processed`);
  const counters = async () => page.$$eval('#stats .stat', (els) => els.map((e) => e.innerText.replace(/\s+/g, ' ').trim()));
  assert.deepEqual(await counters(), ['0 Benign', '0 Ransomware', '0 Malware', `${total} Skipped`, '0 Errors']);

  const names = () => page.$$eval('#results .result .name', (els) => els.map((e) => e.textContent));
  // Search over name and path, without regard to case.
  await page.fill('#search', 'D07/F7123');
  // The count once the search has gone through every row.
  const shown = (re) => page.waitForFunction((src) => new RegExp(src).test(document.getElementById('shown').textContent), re.source);
  await shown(/^Showing 1 of \d+ rows(?! \(searching)/);
  assert.deepEqual(await names(), ['f7123.txt']);
  await page.fill('#search', 'f4999');
  await shown(/^Showing 11 of \d+ rows(?! \(searching)/);
  assert.deepEqual(await names(), ['f4999.txt', ...Array.from({ length: 10 }, (_, i) => `f4999${i}.txt`)]);
  // A search that runs over a path's end into the next row finds nothing.
  await page.fill('#search', '.txt' + dir.slice(0, 4));
  await shown(/^Showing 0 of \d+ rows(?! \(searching)/);
  // A status filter: one click on a counter shows its rows, a second all of them.
  await page.fill('#search', '');
  await page.click('#stats .stat:nth-child(5)');
  await shown(/^Showing 0 of \d+ rows(?! \(searching)/);
  assert.deepEqual(await names(), []);
  await page.click('#stats .stat:nth-child(5)');
  await page.click('#stats .stat:nth-child(4)');
  await page.waitForFunction((t) => document.getElementById('shown').textContent.startsWith(`Showing ${t} of ${t} rows`), total);
  assert.equal(await page.$eval('#stats .stat:nth-child(4)', (e) => e.classList.contains('active')), true);
  await page.click('#shown a');
  assert.equal(await page.textContent('#shown'), '');

  // The two downloads, byte for byte what brastow-scan writes for the same folder.
  const scanTool = join(dirname(process.env.BRASTOW_AGENT), 'brastow-scan');
  const exported = {};
  for (const [button, format] of [['#exportCsv', 'csv'], ['#exportJsonl', 'jsonl']]) {
    const [download] = await Promise.all([page.waitForEvent('download'), page.click(button)]);
    const got = readFileSync(await download.path(), 'utf8');
    const want = execFileSync(scanTool, ['--format', format, '--server', SERVICE, dir], { cwd, maxBuffer: 1 << 28, encoding: 'utf8' });
    assert.ok(got === want, `${format} export differs from brastow-scan's (${got.length} vs ${want.length} characters)`);
    assert.match(download.suggestedFilename(), new RegExp(`^brastow-scan-\\d+\\.${format}$`));
    exported[format] = got;
  }
  // Both read back to the rows of the results route.
  const all = (await (await fetch(BASE + '/api/results')).json()).entries;
  assert.deepEqual(exported.jsonl.split('\n').slice(0, -1).map((l) => JSON.parse(l)), all);
  const csv = readCsv(exported.csv);
  assert.deepEqual(csv[0], ['Path', 'FileName', 'Status', 'Score', 'Detail', 'Member']);
  assert.deepEqual(csv.slice(1), all.map((r) => [r.Path, r.FileName, r.Status, String(r.Score), r.Detail,
    r.Member ? JSON.stringify(r.Member) : '']));
  for (const n of odd) assert.ok(csv.some((r) => r[1] === n), n);
  await page.close();
  rmSync(dir, { recursive: true, force: true });
});
