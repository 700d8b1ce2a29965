// The login page by keyboard: each press of Enter sends at most one login, and Enter keeps its own
// meaning on a button, a link and the header search.
import assert from 'node:assert/strict';
import path from 'node:path';
import { chromium } from 'playwright-core';

import { CHROMIUM_ARGS, freePort, scratchDir, startExplorer, stopExplorer, waitListening } from './lib.mjs';

const work = scratchDir('brv-login-');
const port = await freePort();
const explorer = startExplorer(work, port);
let context;
try {
  await waitListening(port, explorer);
  const base = `http://127.0.0.1:${port}`;
  context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, viewport: { width: 390, height: 844 },
  });
  const page = context.pages()[0] || await context.newPage();
  let logins = 0;
  page.on('request', (req) => { if (req.url().endsWith('/api/auth/login')) logins += 1; });
  const answered = () => page.waitForFunction(() => !document.getElementById('l-error').classList.contains('hidden'));

  await page.goto(`${base}/wallet`, { waitUntil: 'load' });
  await page.fill('#l-email', 'personne@example.test');
  await page.fill('#l-pass', 'mauvais-mot-de-passe');

  // Enter in a field, then on the focused button, each send one try; so do the next ones.
  const presses = [['#l-pass', 1], ['.btn-main', 2], ['#l-email', 3], ['.btn-main', 4], ['#l-pass', 5]];
  for (const [target, expected] of presses) {
    await page.evaluate(() => document.getElementById('l-error').classList.add('hidden'));
    await page.focus(target);
    await page.keyboard.press('Enter');
    await answered();
    assert.equal(logins, expected, `Enter on ${target}`);
  }
  // Five tries by keyboard are five tries: the limit is reached only on the sixth.
  assert.equal(await page.textContent('#l-error'), 'Email ou mot de passe incorrect');

  // Enter on the link follows it, and in the header search searches: neither logs in.
  await page.focus('.auth-switch a');
  await Promise.all([page.waitForURL(`${base}/wallet/register`), page.keyboard.press('Enter')]);
  await page.goto(`${base}/wallet`, { waitUntil: 'load' });
  await page.fill('header input[name="q"]', '0');
  await Promise.all([page.waitForURL(`${base}/block/0`), page.press('header input[name="q"]', 'Enter')]);
  assert.equal(logins, 5);
} finally {
  if (context) await context.close();
  await stopExplorer(explorer);
}
