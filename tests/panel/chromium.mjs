// Debian's chromium, headless, for the scripts that drive the panel in a browser: where it is
// ($CHROMIUM, or chromium or chromium-browser on the PATH) and how it is launched.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      if (fs.existsSync(candidate)) return candidate;
    }
  }
  throw new Error('no chromium on the PATH; install Debian\'s chromium or set CHROMIUM');
}

// A headless Chromium with a profile of its own, which close() removes with the browser. It
// talks to nothing but the pages it is sent to (no updates, no sync, no QUIC). `trustSpki`, the
// base64 SHA-256 of a certificate's public key, is the one certificate it trusts beyond the
// system's (the panel's self-signed one, as a tablet told once to trust it).
export async function launchChromium({ viewport = { width: 1280, height: 800 }, trustSpki } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tarsen-panel-browser-'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update', '--disable-sync',
                `--user-data-dir=${profile}`];
  if (trustSpki) args.push(`--ignore-certificate-errors-spki-list=${trustSpki}`);
  if (process.getuid?.() === 0) args.push('--no-sandbox');  // root has no sandbox
  const browser = await puppeteer.launch({
    executablePath: findChromium(), headless: true, args, defaultViewport: viewport,
  });
  return {
    browser,
    async close() {
      await browser.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}
