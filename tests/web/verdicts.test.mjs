// A whole scan as the user sees it: the agent pointed at brastow-scan-service,
// the demo's sample folder scanned from the page, and one row of each kind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..', '..');
const binDir = process.env.BRASTOW_BIN_DIR ?? path.join(root, 'build', 'bin');
const chromiumPath = process.env.BRASTOW_CHROMIUM ?? '/usr/bin/chromium';
const agentURL = 'http://127.0.0.1:19080/';

// Starts a program and resolves once `ready` matches a line of its output.
function start(exe, args, cwd, ready) {
  const child = spawn(exe, args, { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  const started = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${exe} did not start:\n${out}`)), 15000);
    const onData = (chunk) => {
      out += chunk;
      const m = out.match(ready);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.on('exit', (code) => reject(new Error(`${exe} ended with ${code}:\n${out}`)));
  });
  return { child, started, output: () => out };
}

async function agentAnswers() {
  for (let i = 0; i < 100; i++) {
    try {
      const r = await fetch(agentURL + 'api/results');
      if (r.ok) return;
    } catch {}
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('the agent does not answer on 127.0.0.1:19080');
}

test('a scan through the scan service shows benign, ransomware, malware, error and skipped rows', async (t) => {
  const work = mkdtempSync(path.join(tmpdir(), 'brastow-verdicts-'));
  const samples = path.join(work, 'samples');
  execFileSync(path.join(root, 'scripts', 'demo-samples.sh'), [samples]);

  const service = start(path.join(binDir, 'brastow-scan-service'), ['--port', '0', '--api-key', 'page-key'], work,
    /listening on 127\.0\.0\.1:(\d+)\n/);
  const port = (await service.started)[1];
  writeFileSync(path.join(work, 'brastow.json'),
    `{\n  "server_url": "http://127.0.0.1:${port}",\n  "api_key": "page-key"\n}`, { mode: 0o600 });
  const agent = start(path.join(binDir, 'brastow-agent'), [], work, /Brastow Agent v/);
  let browser;
  t.after(async () => {
    await browser?.close();
    agent.child.kill('SIGTERM');
    service.child.kill('SIGTERM');
    rmSync(work, { recursive: true, force: true });
  });
  await agent.started;
  await agentAnswers();

  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox'] });
  const page = await browser.newPage();
  await page.goto(agentURL);
  assert.equal(await page.inputValue('#serverUrl'), `http://127.0.0.1:${port}`);

  await page.fill('#scanPath', samples);
  await page.click('#scanBtn');
  await page.waitForFunction(() => document.getElementById('statusBar').textContent.startsWith('Scan complete: '),
    null, { timeout: 60000 });
  const total = Number((await page.textContent('#statusBar')).match(/(\d+) files/)[1]);

  // Each row: badge, file name (with the path as its tooltip), score.
  const rows = await page.$$eval('#results > *', (els) => els.map((el) => {
    const named = el.querySelector('[title]');
    return { text: el.innerText, title: named ? named.getAttribute('title') : '' };
  }));
  assert.equal(rows.length, total);
  const rowFor = (name) => {
    const row = rows.find((r) => r.title === path.join(samples, name));
    assert.ok(row, `no row for ${name} in ${JSON.stringify(rows)}`);
    return row.text.toLowerCase();
  };
  const expected = {
    'tools/file-encryptor': 'ransomware',
    'tools/packed-tool': 'malware',
    'tools/ls': 'benign',
    'tools/true': 'benign',
    'tools/broken.exe': 'error',
    'docs/notes.txt': 'skipped',
  };
  for (const [name, status] of Object.entries(expected)) {
    assert.match(rowFor(name), new RegExp(`^\\s*${status}\\b`), name);
  }
  // A verdict from the service comes with its ransomware score, four decimals.
  assert.match(rowFor('tools/file-encryptor'), /\b0\.\d{4}\s*$|\b1\.0000\s*$/);
  // Ransomware is listed first.
  assert.match(rows[0].text.toLowerCase(), /^\s*ransomware/);

  const counters = (await page.innerText('#stats')).toLowerCase();
  for (const label of ['benign', 'ransomware', 'malware', 'skipped', 'errors']) {
    assert.ok(counters.includes(label), counters);
  }
  assert.match(counters, /(^|\D)1\s*ransomware/);
  assert.match(counters, /(^|\D)1\s*malware/);

  // Every executable went through the service, with the configured key.
  const log = service.output();
  assert.ok(log.includes('POST /api/v1/scan 200 ransomware'), log);
  assert.ok(!log.includes(' 401 '), log);
});
