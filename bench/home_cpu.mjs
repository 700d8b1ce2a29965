// CPU share of the home page in Chromium over a few seconds: with the background animation
// running, with the tab hidden, and with reduced motion asked for.
//
//   BRV_BIN=build/brimvale node bench/home_cpu.mjs [seconds per mode, default 10]
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

import {
  CHROMIUM_ARGS, fixtureChain, freePort, scratchDir, startExplorer, stopExplorer, waitListening,
} from '../tests/browser/lib.mjs';

const seconds = Number(process.argv[2] || 10);
const work = scratchDir('brv-homecpu-');
fs.writeFileSync(path.join(work, 'brimvale_chain.json'), JSON.stringify(fixtureChain('BRV' + 'c'.repeat(32), 0)));
const port = await freePort();
const explorer = startExplorer(work, port);
let browser;
try {
  await waitListening(port, explorer);
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });

  // Main-thread busy time of the page (script, style, layout, paint) per second of wall time.
  async function measure(setup) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.goto(`http://127.0.0.1:${port}/`, { waitUntil: 'load' });
    await setup(page, context);
    await page.waitForTimeout(1500);  // let the first loads settle
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    const read = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    const a = await read();
    const t0 = Date.now();
    await new Promise((r) => setTimeout(r, seconds * 1000));
    const b = await read();
    const wall = (Date.now() - t0) / 1000;
    const state = await page.evaluate(() => document.visibilityState);
    await context.close();
    return { share: (b.TaskDuration - a.TaskDuration) / wall, script: (b.ScriptDuration - a.ScriptDuration) / wall, state };
  }

  const modes = {
    animation: async () => {},
    hidden: async (page, context) => {
      // Another tab in front hides this one, as a user switching tabs does.
      const other = await context.newPage();
      await other.goto('about:blank');
      await other.bringToFront();
      if (await page.evaluate(() => document.visibilityState) !== 'hidden') {
        await page.evaluate(() => {
          Object.defineProperty(document, 'hidden', { get: () => true, configurable: true });
          Object.defineProperty(document, 'visibilityState', { get: () => 'hidden', configurable: true });
          document.dispatchEvent(new Event('visibilitychange'));
        });
      }
    },
    'reduced motion': async (page) => { await page.emulateMedia({ reducedMotion: 'reduce' }); },
  };
  console.log(`load before: ${fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
  for (const [name, setup] of Object.entries(modes)) {
    const m = await measure(setup);
    console.log(`${name.padEnd(15)} main thread ${(m.share * 100).toFixed(2)} % (script ${(m.script * 100).toFixed(2)} %), page ${m.state}`);
  }
} finally {
  if (browser) await browser.close();
  await stopExplorer(explorer);
  fs.rmSync(work, { recursive: true, force: true });
}
