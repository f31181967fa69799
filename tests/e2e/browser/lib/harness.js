'use strict';
// One browser with named pages, and the operations of the control protocol over them. The socket
// server (bin/harness.js) and in-process users (the room service) share this class.
const { launchBrowser, openPeerPage } = require('./browser');

const NAME = /^[A-Za-z0-9_-]{1,64}$/;

// op -> [page function, names of the request's members passed as its arguments, in order]
const PC_OPS = {
  close_pc: ['closePc', []],
  add_transceiver: ['addTransceiver', ['@rest']],
  transceivers: ['transceivers', []],
  create_data_channel: ['createDataChannel', ['label', 'options']],
  create_offer: ['createOffer', ['options']],
  create_answer: ['createAnswer', ['options']],
  set_local_description: ['setLocalDescription', ['description']],
  set_remote_description: ['setRemoteDescription', ['description']],
  add_ice_candidate: ['addIceCandidate', ['candidate']],
  state: ['state', []],
  get_stats: ['getStats', ['type']],
  video_frame: ['videoFrame', ['@rest']],
  show_video: ['showVideo', ['@rest']],
  clock: ['clock', []],
  pattern_stamps: ['patternStamps', []],
  read_counters: ['readCounters', ['@rest']],
  grab_frames: ['grabFrames', ['@rest']],
};
const CHANNEL_OPS = {
  send: ['send', ['@rest']],
  close_channel: ['closeChannel', []],
};

class Harness {
  constructor({ headless = true, onEvent = () => {}, onBrowserClosed = () => {}, callTimeoutMs = 30000 } = {}) {
    this.headless = headless;
    this.onEvent = onEvent;
    this.onBrowserClosed = onBrowserClosed;
    this.callTimeoutMs = callTimeoutMs;
    this.browser = null;
    this.pages = new Map();   // page name -> Promise<Page>
    this.pcPage = new Map();  // pc name -> page name
  }

  async start() {
    this.browser = await launchBrowser({ headless: this.headless });
    // Chromium going away (a crash, or killed) while we still use it is reported, not waited out.
    this.browser.context.on('close', () => { if (this.browser) this.onBrowserClosed(); });
  }

  async close() {
    const b = this.browser;
    this.browser = null;
    if (this.frozen) this.signalBrowser('SIGCONT');
    if (b) await b.close();
  }

  // The browser runs in a process group of its own (the launcher starts it detached); its leader
  // is the child of this process that runs Chromium.
  browserPid() {
    const fs = require('node:fs');
    for (const task of fs.readdirSync(`/proc/${process.pid}/task`)) {
      const children = fs.readFileSync(`/proc/${process.pid}/task/${task}/children`, 'utf8').trim().split(/\s+/).filter(Boolean);
      for (const pid of children) {
        const comm = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
        if (comm === 'chromium' || comm === 'chrome') return Number(pid);
      }
    }
    throw new Error('no browser process found');
  }

  signalBrowser(signal) {
    process.kill(-this.browserPid(), signal);
  }

  page(name) {
    if (!this.browser) throw new Error('harness is closed');
    let p = this.pages.get(name);
    if (!p) {
      p = openPeerPage(this.browser.context, (event) => this.onEvent({ page: name, ...event }), { title: name });
      this.pages.set(name, p);
      p.catch(() => this.pages.delete(name));
    }
    return p;
  }

  // Closes a page with all its peer connections.
  async closePage(name) {
    const p = this.pages.get(name);
    if (!p) return;
    this.pages.delete(name);
    for (const [pc, page] of this.pcPage) if (page === name) this.pcPage.delete(pc);
    await (await p).close().catch(() => {});
  }

  // Runs one request object { op, ... } and resolves with its result; rejects with an Error whose
  // message is meant for the caller. Every request is bounded in time (a video frame wait by its
  // own "timeoutMs" on top).
  call(request) {
    const limit = this.callTimeoutMs + (Number(request.timeoutMs) > 0 ? Number(request.timeoutMs) : 0);
    let timer;
    const expired = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${request.op} did not finish in ${limit} ms`)), limit);
    });
    return Promise.race([this.run(request), expired]).finally(() => clearTimeout(timer));
  }

  async run(request) {
    const { op } = request;
    if (op === 'ping') return {};
    // A frozen browser sends nothing and answers nothing, as a peer that vanished; page
    // operations wait until it is thawed (or time out).
    if (op === 'freeze' || op === 'thaw') {
      this.signalBrowser(op === 'freeze' ? 'SIGSTOP' : 'SIGCONT');
      this.frozen = op === 'freeze';
      return {};
    }
    if (op === 'create_pc') {
      const { pc, config, page = 'main' } = request;
      if (!NAME.test(String(pc))) throw new Error('"pc" must be 1-64 letters, digits, "_" or "-"');
      if (!NAME.test(String(page))) throw new Error('"page" must be 1-64 letters, digits, "_" or "-"');
      if (this.pcPage.has(pc)) throw new Error(`peer connection ${pc} exists`);
      const p = await this.page(page);
      const result = await p.evaluate(([n, c]) => window.harness.createPc(n, c), [pc, config || {}]);
      this.pcPage.set(pc, page);
      return result;
    }
    if (PC_OPS[op]) {
      const pc = String(request.pc);
      const result = await this.evaluate(pc, PC_OPS[op], request);
      if (op === 'close_pc') this.pcPage.delete(pc);
      return result;
    }
    if (CHANNEL_OPS[op]) {
      const channel = String(request.channel);
      const dot = channel.lastIndexOf('.');
      if (dot <= 0) throw new Error(`no data channel named ${channel}`);
      return this.evaluate(channel.slice(0, dot), CHANNEL_OPS[op], request, channel);
    }
    throw new Error(`unknown op ${JSON.stringify(op)}`);
  }

  async evaluate(pc, [fn, names], request, first = pc) {
    const pageName = this.pcPage.get(pc);
    if (!pageName) throw new Error(`no peer connection named ${pc}`);
    const page = await this.page(pageName);
    const args = [first];
    for (const n of names) {
      if (n === '@rest') {
        const { op: _op, id: _id, pc: _pc, channel: _ch, ...rest } = request;
        args.push(rest);
      } else {
        args.push(request[n] === undefined ? undefined : request[n]);
      }
    }
    return page.evaluate(([f, a]) => window.harness[f](...a), [fn, args]);
  }
}

module.exports = { Harness };
