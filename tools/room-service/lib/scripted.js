'use strict';
// Scripted participants run by the service itself for the control interface: node clients with
// a Chromium page of their own browser (started on first use), which join a room, publish a
// canvas track and send and receive data packets.
const path = require('node:path');
const { Harness } = require(path.join(__dirname, '..', '..', '..', 'tests', 'e2e', 'browser', 'lib', 'harness'));
const { ScriptedClient } = require('./scripted-client');

class ScriptedParticipants {
  constructor(service, { headless = true } = {}) {
    this.service = service;
    this.headless = headless;
    this.harness = null;
    this.starting = null;
    this.clients = new Map(); // identity -> client
    this.byPc = new Map();
    this.count = 0;
  }

  browser() {
    if (!this.starting) {
      this.harness = new Harness({ headless: this.headless, onEvent: (e) => { const c = this.byPc.get(e.pc) || this.byPc.get(String(e.pc).replace(/s$/, '')); if (c) c.onHarnessEvent(e); } });
      this.starting = this.harness.start();
    }
    return this.starting;
  }

  get(identity) {
    const c = this.clients.get(identity);
    if (!c) { const e = new Error(`no scripted participant ${identity}`); e.status = 404; throw e; }
    return c;
  }

  async join({ identity, room = 'demo', name = '', v1 = true }) {
    if (this.clients.has(identity)) { const e = new Error(`scripted participant ${identity} exists`); e.status = 409; throw e; }
    await this.browser();
    const c = new ScriptedClient({ protocol: this.service.protocol, harness: this.harness, name: `s${++this.count}` });
    this.clients.set(identity, c);
    this.byPc.set(c.pc, c);
    try {
      const token = this.service.signToken({ room, identity, name });
      const join = await c.connect(`ws://127.0.0.1:${this.service.port}`, token, { v1 });
      await c.connected();
      return join;
    } catch (e) {
      this.clients.delete(identity);
      this.byPc.delete(c.pc);
      await c.close().catch(() => {});
      throw e;
    }
  }

  async leave(identity) {
    const c = this.get(identity);
    c.sendRequest('leave', { reason: 1, action: 0 });
    this.clients.delete(identity);
    this.byPc.delete(c.pc);
    await new Promise((r) => setTimeout(r, 100));
    await c.close();
  }

  async close() {
    for (const c of this.clients.values()) await c.close().catch(() => {});
    this.clients.clear();
    if (this.harness) await this.harness.close();
  }
}

module.exports = { ScriptedParticipants };
