'use strict';
// Node side of the control protocol: starts the harness process and talks to it over its socket.
const net = require('node:net');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');

const HARNESS = path.join(__dirname, '..', 'bin', 'harness.js');

// Starts bin/harness.js and resolves with { port, child, stop() } once it printed its ready line.
function spawnHarness({ args = [], readyTimeoutMs = 30000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [HARNESS, ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error('harness did not start in time')); }, readyTimeoutMs);
    const onData = (chunk) => {
      out += chunk.toString();
      const m = /HARNESS_READY port=(\d+)/.exec(out);
      if (!m) return;
      clearTimeout(timer);
      child.stdout.off('data', onData);
      child.stdout.resume();
      const stop = () => new Promise((done) => {
        if (child.exitCode !== null || child.signalCode !== null) { done(); return; }
        const kill = setTimeout(() => child.kill('SIGKILL'), 10000);
        child.once('exit', () => { clearTimeout(kill); done(); });
        child.stdin.end();
      });
      resolve({ port: Number(m[1]), child, stop });
    };
    child.stdout.on('data', onData);
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`harness exited with ${code} before it was ready`)); });
  });
}

class HarnessClient extends EventEmitter {
  static connect(port) {
    return new Promise((resolve, reject) => {
      const socket = net.connect(port, '127.0.0.1');
      socket.once('connect', () => resolve(new HarnessClient(socket)));
      socket.once('error', reject);
    });
  }

  constructor(socket) {
    super();
    this.socket = socket;
    this.nextId = 1;
    this.pending = new Map();
    this.events = [];
    let buffer = '';
    socket.on('data', (chunk) => {
      buffer += chunk.toString('utf8');
      let nl;
      while ((nl = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, nl);
        buffer = buffer.slice(nl + 1);
        if (line.trim()) this.onLine(JSON.parse(line));
      }
    });
    socket.on('close', () => {
      for (const { reject, timer } of this.pending.values()) { clearTimeout(timer); reject(new Error('harness connection closed')); }
      this.pending.clear();
      this.emit('close');
    });
    socket.on('error', () => {});
  }

  onLine(msg) {
    if (msg.event) {
      this.events.push(msg);
      this.emit('event', msg);
      return;
    }
    const p = this.pending.get(msg.id);
    if (!p) return;
    this.pending.delete(msg.id);
    clearTimeout(p.timer);
    if (msg.ok) p.resolve(msg.result);
    else p.reject(new Error(msg.error));
  }

  call(op, params = {}, timeoutMs = 20000) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => { this.pending.delete(id); reject(new Error(`${op} got no reply in ${timeoutMs} ms`)); }, timeoutMs);
      this.pending.set(id, { resolve, reject, timer });
      this.socket.write(`${JSON.stringify({ id, op, ...params })}\n`);
    });
  }

  // Resolves with the first event (already received or later) for which `pred` holds.
  waitEvent(pred, timeoutMs = 20000, what = 'event') {
    const seen = this.events.find(pred);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const onEvent = (e) => { if (pred(e)) { clearTimeout(timer); this.off('event', onEvent); resolve(e); } };
      const timer = setTimeout(() => { this.off('event', onEvent); reject(new Error(`no ${what} within ${timeoutMs} ms`)); }, timeoutMs);
      this.on('event', onEvent);
    });
  }

  close() { this.socket.end(); }
}

module.exports = { spawnHarness, HarnessClient };
