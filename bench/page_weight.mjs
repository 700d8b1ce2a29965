// Page weight and first paint: requests, bytes on the wire and first contentful paint of the main
// pages, cold cache, on a throttled connection (150 ms latency, 1.6 Mbit/s down, 750 kbit/s up).
// Usage: node bench/page_weight.mjs [runs]; BRV_BIN picks the program measured. Prints medians.
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

import {
  CHROMIUM_ARGS, fixtureChain, freePort, scratchDir, startExplorer, stopExplorer, waitListening,
} from '../tests/browser/lib.mjs';

const runs = Number(process.argv[2] || 3);
const PAGES = [['home', '/'], ['block', '/block/1'], ['mine', '/mine'], ['login', '/wallet']];
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const work = scratchDir('brv-weight-');
fs.writeFileSync(path.join(work, 'brimvale_chain.json'),
  JSON.stringify(fixtureChain('BRV' + '4d'.repeat(16), 1), null, 2));
const port = await freePort();
const explorer = startExplorer(work, port);
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
try {
  await waitListening(port, explorer);
  for (const [name, url] of PAGES) {
    const samples = { requests: [], bytes: [], fcp: [] };
    for (let i = 0; i < runs; i++) {
      const context = await browser.newContext({ viewport: { width: 1366, height: 900 } });
      const page = await context.newPage();
      const cdp = await context.newCDPSession(page);
      await cdp.send('Network.enable');
      await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
      await cdp.send('Network.emulateNetworkConditions', {
        offline: false, latency: 150, downloadThroughput: 1.6e6 / 8, uploadThroughput: 750e3 / 8,
      });
      let requests = 0;
      let bytes = 0;
      cdp.on('Network.requestWillBeSent', () => { requests += 1; });
      cdp.on('Network.loadingFinished', (e) => { bytes += e.encodedDataLength; });
      await page.goto(`http://127.0.0.1:${port}${url}`, { waitUntil: 'load' });
      await page.waitForTimeout(500);
      const fcp = await page.evaluate(() =>
        performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? -1);
      samples.requests.push(requests);
      samples.bytes.push(bytes);
      samples.fcp.push(fcp);
      await context.close();
    }
    console.log(`${name}\trequests ${median(samples.requests)}\tbytes ${median(samples.bytes)}\t` +
      `first paint ${Math.round(median(samples.fcp))} ms`);
  }
} finally {
  await browser.close();
  await stopExplorer(explorer);
  fs.rmSync(work, { recursive: true, force: true });
}
