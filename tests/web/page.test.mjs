// The built-in page in a real browser against the real agent.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { BASE, launchBrowser, startAgent, tempDir } from './harness.mjs';

let cwd, agent, browser;

before(async () => {
  cwd = tempDir();
  writeFileSync(join(cwd, 'brastow.json'), JSON.stringify({ server_url: 'http://127.0.0.1:9/none', api_key: 'secret-1' }));
  agent = await startAgent(cwd);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await agent?.stop();
  rmSync(cwd, { recursive: true, force: true });
});

test('loads at Ready with the settings filled in, and saves them', async () => {
  const page = await browser.context.newPage();
  await page.goto(BASE + '/');
  assert.equal(await page.title(), 'Brastow Agent');
  assert.equal(await page.textContent('#statusBar'), 'Ready');
  assert.equal(await page.isVisible('#resultsCard'), false);
  await page.waitForFunction(() => document.getElementById('apiKey').value !== '');
  assert.equal(await page.inputValue('#serverUrl'), 'http://127.0.0.1:9/none');
  assert.equal(await page.inputValue('#apiKey'), 'secret-1');
  assert.equal(await page.getAttribute('#apiKey', 'type'), 'password');

  await page.fill('#serverUrl', ' http://127.0.0.1:9/other ');
  await page.fill('#apiKey', 'k<&>2');
  await page.click('text=Save');
  await page.waitForFunction(() => document.getElementById('statusBar').textContent === 'Settings saved');
  // Sent untrimmed; the file holds both settings in its four-line layout.
  assert.equal(readFileSync(join(cwd, 'brastow.json'), 'utf8'),
    '{\n  "server_url": " http://127.0.0.1:9/other ",\n  "api_key": "k\\u003c\\u0026\\u003e2"\n}');
  const cfg = await (await fetch(BASE + '/api/config')).json();
  assert.deepEqual(cfg, { server_url: ' http://127.0.0.1:9/other ', api_key: 'k<&>2' });
  await page.close();
});

test('a scan shows its rows, counters and completion text', async () => {
  const dir = tempDir('brastow-scan-');
  mkdirSync(join(dir, 'sub'));
  writeFileSync(join(dir, '<img src=x onerror=alert(1)>.txt'), 'plain text, not an executable');
  writeFileSync(join(dir, 'sub', 'tiny'), 'MZ');
  writeFileSync(join(dir, 'a.exe'), Buffer.from([0x4d, 0x5a, 0, 0, 1, 2, 3, 4]));
  const page = await browser.context.newPage();
  let dialogs = 0;
  page.on('dialog', (d) => { dialogs++; d.dismiss(); });
  await page.goto(BASE + '/');

  // Blank input does nothing.
  await page.fill('#scanPath', '   ');
  await page.click('#scanBtn');
  assert.equal(await page.textContent('#statusBar'), 'Ready');

  await page.fill('#scanPath', '  ' + dir + '  ');
  await page.click('#scanBtn');
  assert.equal(await page.textContent('#statusBar'), 'Scanning...');
  assert.equal(await page.isDisabled('#scanBtn'), true);
  assert.equal(await page.isVisible('#resultsCard'), true);
  await page.waitForFunction(() => /^Scan complete: /.test(document.getElementById('statusBar').textContent), null, { timeout: 15000 });
  assert.equal(await page.textContent('#statusBar'), 'Scan complete: 3 files processed');
  assert.equal(await page.isDisabled('#scanBtn'), false);

  const rows = await page.$$eval('#results .result', (els) => els.map((e) => ({
    badge: e.querySelector('.badge').innerText,
    cls: e.querySelector('.badge').className,
    name: e.querySelector('.name').textContent,
    title: e.querySelector('.name').getAttribute('title'),
    score: e.querySelector('.score').textContent,
  })));
  // a.exe fails in an extractor or at the service: an error, ranked before the skipped rows.
  assert.deepEqual(rows.map((r) => [r.badge, r.name, r.score]), [
    ['ERROR', 'a.exe', '-'],
    ['SKIPPED', '<img src=x onerror=alert(1)>.txt', '-'],
    ['SKIPPED', 'tiny', '-'],
  ]);
  assert.equal(rows[0].cls, 'badge badge-error');
  assert.equal(rows[1].title, join(dir, '<img src=x onerror=alert(1)>.txt'));
  assert.equal(rows[2].title, join(dir, 'sub', 'tiny'));
  assert.equal(await page.$$eval('#results img', (els) => els.length), 0);
  assert.equal(dialogs, 0);

  const counters = await page.$$eval('#stats .stat', (els) => els.map((e) => e.innerText.replace(/\s+/g, ' ').trim()));
  assert.deepEqual(counters, ['0 Benign', '0 Ransomware', '0 Malware', '2 Skipped', '1 Errors']);
  await page.close();
  rmSync(dir, { recursive: true, force: true });
});
