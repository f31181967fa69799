'use strict';
// The command-line tools as scripts/run uses them: a secret per run, a token, the ready line.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');

const bin = (name) => path.join(__dirname, '..', 'bin', name);
const env = (extra) => { const e = { ...process.env }; delete e.ROOM_SERVICE_SECRET; return { ...e, ...extra }; };

function run(args, extraEnv) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [bin('room-service.js'), ...args], { env: env(extraEnv), stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (c) => { out += c; });
    child.stderr.on('data', (c) => { err += c; });
    resolve({ child, out: () => out, err: () => err });
  });
}

test('the service refuses to start without a secret', async () => {
  const { child, err } = await run(['--quiet'], {});
  const code = await new Promise((r) => child.once('exit', r));
  assert.strictEqual(code, 2);
  assert.match(err(), /no token secret/);
});

test('started with a generated secret, it serves tokens made by token.js', { timeout: 60000 }, async () => {
  const secret = execFileSync(process.execPath, [bin('token.js'), '--generate-secret']).toString().trim();
  assert.match(secret, /^[0-9a-f]{64}$/);
  const token = execFileSync(process.execPath, [bin('token.js'), '--room', 'demo', '--identity', 'desktop'], { env: env({ ROOM_SERVICE_SECRET: secret }) }).toString().trim();
  const { child, out } = await run(['--exit-with-stdin', '--quiet'], { ROOM_SERVICE_SECRET: secret });
  const deadline = Date.now() + 30000;
  while (!/ROOM_SERVICE_READY/.test(out()) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  const m = /ROOM_SERVICE_READY url=ws:\/\/127\.0\.0\.1:(\d+) control=http:\/\/127\.0\.0\.1:(\d+)/.exec(out());
  assert.ok(m, out());
  const ok = await fetch(`http://127.0.0.1:${m[1]}/rtc/validate`, { headers: { Authorization: `Bearer ${token}` } });
  assert.strictEqual(ok.status, 200);
  const participants = await (await fetch(`http://127.0.0.1:${m[2]}/participants`)).json();
  assert.deepStrictEqual(participants.rooms, []);
  const exited = new Promise((r) => child.once('exit', r));
  child.stdin.end();
  assert.strictEqual(await exited, 0);
});
