// A whole scan as the user sees it: the agent pointed at brastow-scan-service,
// the demo's sample folder scanned from the page, one row of each kind.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { BASE, startWithService } from './harness.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');

let setup, samples, service, browser;

before(async () => {
  setup = await startWithService('brastow-verdicts-', 'page-key');
  ({ service, browser } = setup);
  samples = join(setup.cwd, 'samples');
  execFileSync(join(root, 'scripts', 'demo-samples.sh'), [samples]);
});

after(async () => {
  await setup?.close();
});

test('the sample folder gives ransomware, malware, error, benign and skipped rows through the service', async () => {
  const page = await browser.context.newPage();
  await page.goto(BASE + '/');
  await page.fill('#scanPath', samples);
  await page.click('#scanBtn');
  await page.waitForFunction(() => /^Scan complete: /.test(document.getElementById('statusBar').textContent),
    null, { timeout: 60000 });

  const rows = await page.$$eval('#results .result', (els) => els.map((e) => ({
    badge: e.querySelector('.badge').innerText,
    title: e.querySelector('.name').getAttribute('title'),
    score: e.querySelector('.score').textContent,
  })));
  const byPath = Object.fromEntries(rows.map((r) => [r.title, r]));
  const expected = [
    ['tools/file-encryptor', 'RANSOMWARE'],
    ['tools/packed-tool', 'MALWARE'],
    ['tools/broken.exe', 'ERROR'],
    ['tools/ls', 'BENIGN'],
    ['tools/true', 'BENIGN'],
    ['docs/notes.txt', 'SKIPPED'],
    ['downloads/setup.zip', 'SKIPPED'],
    ['downloads/setup.zip \u203A setup/installer', 'BENIGN'],
  ];
  for (const [name, badge] of expected) {
    assert.equal(byPath[join(samples, name)]?.badge, badge, `${name} in ${JSON.stringify(rows)}`);
  }
  // Verdicts carry the service's ransomware score; ransomware is listed first.
  assert.match(byPath[join(samples, 'tools/file-encryptor')].score, /^[01]\.\d{4}$/);
  assert.equal(rows[0].badge, 'RANSOMWARE');
  // Files on disk and the one member inside the zip are counted apart.
  assert.equal(await page.textContent('#statusBar'), `Scan complete: ${rows.length - 1} files processed, 1 member`);

  const counters = await page.$$eval('#stats .stat', (els) => els.map((e) => e.innerText.replace(/\s+/g, ' ').trim()));
  const count = (label) => rows.filter((r) => r.badge === label).length;
  assert.deepEqual(counters, [`${count('BENIGN')} Benign`, '1 Ransomware', '1 Malware',
    `${count('SKIPPED')} Skipped`, `${count('ERROR')} Errors`]);

  // The files that got a verdict are the ones the end of the scan counts as sent.
  const verdicts = rows.filter((r) => ['BENIGN', 'RANSOMWARE', 'MALWARE'].includes(r.badge)).length;
  assert.match(await page.textContent('#progress'), new RegExp(` · ${verdicts} sent to the service$`));

  // Every executable went to the service with the configured key.
  assert.match(service.log(), /POST \/api\/v1\/scan 200 ransomware \w+ file-encryptor/);
  assert.doesNotMatch(service.log(), / 401 /);
  await page.close();
});
