// Starts `panelauth serve --sandbox` for a browser test and reads what it
// prints; drives the sandbox cloud's control path over HTTPS; says how
// Debian's Chromium is started for the tests.
import { spawn } from 'node:child_process';
import { readFileSync, openSync, closeSync } from 'node:fs';
import { request } from 'node:https';
import { once } from 'node:events';

// `args` replaces the sandbox's arguments (serve then runs against what they
// name); the VARDO_* settings of the test's own environment are left out.
export async function startServe(bin, logFile, args = ['--sandbox', '--pay-after', '3']) {
  const log = openSync(logFile, 'a');
  const env = Object.fromEntries(Object.entries(process.env).filter(([name]) => !name.startsWith('VARDO_')));
  const sandboxed = args.includes('--sandbox');
  const child = spawn(bin, ['serve', '--port', '0', ...args], { stdio: ['ignore', 'pipe', log], env });
  closeSync(log);
  let out = '';
  const ready = new Promise((resolve, reject) => {
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const login = /^login URL:\s+(\S+)$/m.exec(out);
      const control = /control: (https:\/\/\S+\/sandbox\/), CA file (\S+)\)/.exec(out);
      if (login && (control || !sandboxed)) {
        resolve({ loginUrl: login[1], control: control?.[1], caFile: control?.[2] });
      }
    });
    child.on('exit', (code) => reject(new Error(`panelauth serve exited with ${code} before it was ready:\n${out}`)));
  });
  const info = await ready;
  return {
    ...info,
    origin: new URL(info.loginUrl).origin,
    async stop() {
      if (child.exitCode !== null) return child.exitCode;
      child.kill('SIGTERM');
      const [code] = await once(child, 'exit');
      return code;
    },
  };
}

// POSTs form fields to the sandbox's control path (fault modes and the like).
export function control(server, path, fields) {
  const body = new URLSearchParams(fields).toString();
  const url = new URL(path, server.control);
  return new Promise((resolve, reject) => {
    const req = request(url, {
      method: 'POST',
      ca: readFileSync(server.caFile),
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'Content-Length': Buffer.byteLength(body) },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve(JSON.parse(text)));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// Debian's Chromium, headless, without the background traffic that would
// reach outside the test machine.
export const CHROMIUM = {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
};
