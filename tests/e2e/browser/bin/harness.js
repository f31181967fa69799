#!/usr/bin/env node
'use strict';
// The browser harness as a process: launches Chromium and serves the line-based JSON control
// protocol (see README.md) on 127.0.0.1. Prints "HARNESS_READY port=<n>" once it accepts clients.
// Ends when stdin closes, on SIGTERM/SIGINT, or when the last client disconnects after --once.
const net = require('node:net');
const { Harness } = require('../lib/harness');
const { nonLoopbackInterfaces } = require('../lib/browser');

const MAX_LINE = 64 * 1024 * 1024;

function parseArgs(argv) {
  const opts = { port: 0, headless: true, once: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--port') opts.port = Number(argv[++i]);
    else if (a === '--headed') opts.headless = false;
    else if (a === '--once') opts.once = true;
    else throw new Error(`unknown argument ${a} (known: --port N, --headed, --once)`);
  }
  if (!Number.isInteger(opts.port) || opts.port < 0 || opts.port > 65535) throw new Error('--port needs 0..65535');
  return opts;
}

function cleanError(e) {
  const text = (e && e.message) || String(e);
  const first = text.split('\n')[0];
  return first.replace(/^page\.evaluate: /, '').replace(/^Error: /, '');
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const others = nonLoopbackInterfaces();
  if (others.length) {
    process.stderr.write(`harness: warning: network interfaces besides loopback: ${others.join(', ')}; run it in a fresh network namespace\n`);
  }
  const clients = new Set();
  const pcOwner = new Map(); // pc name -> socket that created it
  const send = (socket, obj) => { if (!socket.destroyed) socket.write(`${JSON.stringify(obj)}\n`); };

  const harness = new Harness({
    headless: opts.headless,
    onBrowserClosed: () => {
      process.stderr.write('harness: the browser went away\n');
      stop(1);
    },
    onEvent: (event) => {
      const owner = pcOwner.get(event.pc);
      if (owner) send(owner, event);
    },
  });
  await harness.start();

  let stopping = false;
  const stop = async (code) => {
    if (stopping) return;
    stopping = true;
    for (const c of clients) c.destroy();
    server.close();
    await harness.close();
    process.exit(code);
  };

  const server = net.createServer((socket) => {
    clients.add(socket);
    socket.setNoDelay(true);
    let buffer = '';
    const owned = new Set();
    socket.on('data', (chunk) => {
      buffer += chunk.toString('utf8');
      if (buffer.length > MAX_LINE) {
        send(socket, { ok: false, error: 'request line too long' });
        socket.destroy();
        return;
      }
      let nl;
      while ((nl = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, nl).trim();
        buffer = buffer.slice(nl + 1);
        if (line) handle(line);
      }
    });
    const handle = (line) => {
      let request;
      try {
        request = JSON.parse(line);
        if (!request || typeof request !== 'object' || Array.isArray(request)) throw new Error('not an object');
      } catch (e) {
        send(socket, { ok: false, error: `bad request: ${e.message}` });
        return;
      }
      const { id } = request;
      if (request.op === 'create_pc' && typeof request.pc === 'string' && !pcOwner.has(request.pc)) {
        pcOwner.set(request.pc, socket); // before the page can emit its first event
      }
      harness.call(request).then(
        (result) => {
          if (request.op === 'create_pc') owned.add(request.pc);
          if (request.op === 'close_pc') { owned.delete(request.pc); pcOwner.delete(request.pc); }
          send(socket, { id, ok: true, result });
        },
        (e) => {
          if (request.op === 'create_pc' && pcOwner.get(request.pc) === socket && !owned.has(request.pc)) pcOwner.delete(request.pc);
          send(socket, { id, ok: false, error: cleanError(e) });
        },
      );
    };
    socket.on('error', () => {});
    socket.on('close', () => {
      clients.delete(socket);
      // A client's peer connections end with it, so a crashed test leaves nothing running.
      for (const pc of owned) {
        pcOwner.delete(pc);
        harness.call({ op: 'close_pc', pc }).catch(() => {});
      }
      if (opts.once && clients.size === 0) stop(0);
    });
  });
  server.listen(opts.port, '127.0.0.1', () => {
    process.stdout.write(`HARNESS_READY port=${server.address().port}\n`);
  });
  process.stdin.on('end', () => stop(0));
  process.stdin.resume();
  process.on('SIGTERM', () => stop(0));
  process.on('SIGINT', () => stop(0));
}

main().catch((e) => {
  process.stderr.write(`harness: ${e.message}\n`);
  process.exit(1);
});
