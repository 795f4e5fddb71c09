// Shared pieces of the page tests: a headless Chromium with a fresh profile,
// and the agent started as a process in a folder of its own.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { chromium } from 'playwright-core';

export const BASE = 'http://localhost:19080';

export function tempDir(prefix = 'brastow-web-') {
  return mkdtempSync(join(tmpdir(), prefix));
}

export async function launchBrowser() {
  const profile = tempDir('brastow-profile-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Starts the agent in `cwd` and resolves once its banner is out and it answers.
export async function startAgent(cwd) {
  const bin = process.env.BRASTOW_AGENT;
  if (!bin) throw new Error('BRASTOW_AGENT is not set');
  // The browser opener may find xdg-open; BROWSER points it at a program that does nothing.
  const child = spawn(bin, [], { cwd, env: { PATH: '/usr/bin:/bin', HOME: cwd, BROWSER: 'true' }, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  for (let i = 0; i < 100; i++) {
    try {
      const res = await fetch(BASE + '/api/results');
      if (res.ok) break;
    } catch { /* not up yet */ }
    if (child.exitCode !== null) throw new Error('agent ended: ' + out);
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    pid: child.pid,
    output: () => out,
    async stop() {
      if (child.exitCode !== null) return;
      const ended = new Promise((r) => child.once('exit', r));
      child.kill('SIGKILL');
      await ended;
    },
  };
}

// Starts brastow-scan-service (beside the agent) on a free loopback port with
// `args`; `port` resolves with its port.
export function startService(args) {
  const exe = join(dirname(process.env.BRASTOW_AGENT ?? ''), 'brastow-scan-service');
  const child = spawn(exe, ['--port', '0', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  const port = new Promise((res, rej) => {
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/^listening on 127\.0\.0\.1:(\d+)\n/);
      if (m) res(m[1]);
    });
    child.stderr.on('data', (d) => { out += d; });
    child.once('exit', (code) => rej(new Error(`${exe} ended (${code}): ${out}`)));
  });
  return { port, log: () => out, stop: () => child.kill('SIGTERM') };
}

// A folder of its own holding the agent's settings, brastow-scan-service
// started with `serviceArgs` (its key is `apiKey`), the agent pointed at it,
// and a browser. `close` ends them all and removes the folder, also after a
// start that failed part of the way.
export async function startWithService(prefix, apiKey, serviceArgs = []) {
  const setup = {
    cwd: tempDir(prefix),
    async close() {
      await this.browser?.close();
      await this.agent?.stop();
      this.service?.stop();
      rmSync(this.cwd, { recursive: true, force: true });
    },
  };
  try {
    setup.service = startService(['--api-key', apiKey, ...serviceArgs]);
    const port = await setup.service.port;
    writeFileSync(join(setup.cwd, 'brastow.json'),
      `{\n  "server_url": "http://127.0.0.1:${port}",\n  "api_key": "${apiKey}"\n}`, { mode: 0o600 });
    setup.agent = await startAgent(setup.cwd);
    setup.browser = await launchBrowser();
  } catch (e) {
    await setup.close();
    throw e;
  }
  return setup;
}
