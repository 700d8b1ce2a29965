// Runs the browser's scrypt module in Node, through the same glue and block-text rule as the
// mining worker (static/mine.hash.js), for the agreement tests.
//
//   node scrypt_wasm.mjs <module.wasm> <inputs.json>
//
// inputs.json: {"blocks": [{index, timestamp, lines, previousHash, nonce, minerAddress}],
//               "batches": [[{"password": hex, "salt": hex}, ...], ...]}
// The integers of a block are decimal texts. Blocks are hashed as many at a time as the module
// has lanes; each batch in one call, as given. Prints
//   {"lanes", "memory", "blocks": [hex], "batches": [[hex]]}
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const self = {};
new Function('self', fs.readFileSync(path.join(root, 'static/mine.hash.js'), 'utf8'))(self);
const { blockText, simdKernel } = self.brvHash;

const [modulePath, inputsPath] = process.argv.slice(2);
const kernel = await simdKernel(await WebAssembly.compile(fs.readFileSync(modulePath)));
const inputs = JSON.parse(fs.readFileSync(inputsPath, 'utf8'));
const encoder = new TextEncoder();

const blocks = [];
const pending = (inputs.blocks || []).map((b) => ({
  password: encoder.encode(blockText(b, b.timestamp, b.nonce)),
  salt: encoder.encode(b.previousHash),
}));
for (let i = 0; i < pending.length; i += kernel.lanes) {
  blocks.push(...kernel.hashBytes(pending.slice(i, i + kernel.lanes)));
}

const fromHex = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
const batches = (inputs.batches || []).map((batch) =>
  kernel.hashBytes(batch.map((x) => ({ password: fromHex(x.password), salt: fromHex(x.salt) }))));

process.stdout.write(JSON.stringify({ lanes: kernel.lanes, memory: kernel.memoryBytes, blocks, batches }) + '\n');
