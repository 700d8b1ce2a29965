// Hash rate of the mining page in Chromium, for each page query of RATE_CASES (comma-separated,
// default "?threads=1," = one hashing sub-worker, then one per core), over RATE_SECS seconds
// (default 40) after a 15-second warm-up. The chain's tip asks for difficulty 12, so no block
// ends the run. Usage: BRV_BIN=build/brimvale node bench/browser_hashrate.mjs
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

import {
  CHROMIUM_ARGS, fixtureChain, freePort, insertAccount, scratchDir, startExplorer, stopExplorer, waitListening,
} from '../tests/browser/lib.mjs';

const ADDRESS = 'BRV' + '7e'.repeat(16);
const EMAIL = 'mineur@example.test';
const PASSWORD = 'motdepasse-solide-42';
const PSEUDO = 'mineur';
const ACCOUNT = { email: EMAIL, password: PASSWORD, pseudo: PSEUDO, address: ADDRESS };


const work = scratchDir('brv-rate-');
fs.writeFileSync(path.join(work, 'brimvale_chain.json'), JSON.stringify(fixtureChain(ADDRESS, 12), null, 2));
const port = await freePort();
const explorer = startExplorer(work, port);
let context;
try {
  await waitListening(port, explorer);
  insertAccount(work, ACCOUNT);
  const base = `http://127.0.0.1:${port}`;
  context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, viewport: { width: 1280, height: 900 },
  });
  const page = context.pages()[0] || await context.newPage();
  const login = await page.request.post(`${base}/api/auth/login`, { data: { email: EMAIL, password: PASSWORD } });
  assert.equal(login.status(), 200);
  for (const q of (process.env.RATE_CASES || '?threads=1,').split(',')) {
    await page.goto(`${base}/mine${q}`, { waitUntil: 'load' });
    await page.click('#btn-mine');
    await page.waitForFunction(() => document.getElementById('btn-mine').textContent === 'Arrêter', null, {timeout: 60000});
    await new Promise((r) => setTimeout(r, 15000));  // warm-up
    const h0 = await page.evaluate(() => Number(document.getElementById('m-hashes').textContent));
    const t0 = Date.now();
    await new Promise((r) => setTimeout(r, Number(process.env.RATE_SECS || 40) * 1000));
    const h1 = await page.evaluate(() => Number(document.getElementById('m-hashes').textContent));
    const shown = await page.textContent('#m-hashrate');
    const cores = await page.evaluate(() => navigator.hardwareConcurrency);
    console.log(`${q || 'default'} cores=${cores}: ${((h1 - h0) * 1000 / (Date.now() - t0)).toFixed(2)} H/s measured, page shows ${shown}`);
    await page.click('#btn-mine');
  }
} finally {
  if (context) await context.close();
  await stopExplorer(explorer);
  fs.rmSync(work, { recursive: true, force: true });
}
