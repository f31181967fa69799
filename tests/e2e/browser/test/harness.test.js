'use strict';
// Two Chromium peer connections, each on its own page, driven only through the control socket:
// they negotiate, trickle, connect, exchange data channel messages and video. Run it in a fresh
// network namespace (see CMakeLists.txt of tests/e2e).
const test = require('node:test');
const assert = require('node:assert');
const { spawnHarness, HarnessClient } = require('../lib/client');

test('harness peers', { timeout: 90000 }, async (t) => {
  const harness = await spawnHarness();
  t.after(() => harness.stop());
  const client = await HarnessClient.connect(harness.port);
  t.after(() => client.close());

  // Each side's candidates go to the other as they arrive (trickle).
  const trickle = (from, to) => client.on('event', (e) => {
    if (e.event === 'ice_candidate' && e.pc === from && e.candidate) {
      client.call('add_ice_candidate', { pc: to, candidate: e.candidate }).catch(() => {});
    }
  });
  const connected = (pc) => client.waitEvent((e) => e.event === 'connection_state' && e.pc === pc && e.state === 'connected', 20000, `${pc} connected`);

  await t.test('bad requests get clear errors', async () => {
    await assert.rejects(client.call('no_such_op'), /unknown op "no_such_op"/);
    await assert.rejects(client.call('create_offer', { pc: 'missing' }), /no peer connection named missing/);
    await assert.rejects(client.call('create_pc', { pc: 'bad name' }), /"pc" must be/);
    await assert.rejects(client.call('send', { channel: 'x.dc1', text: 'hi' }), /no peer connection named x/);
  });

  await t.test('connect, data channels and video', async () => {
    await client.call('create_pc', { pc: 'a', page: 'left' });
    await client.call('create_pc', { pc: 'b', page: 'right' });
    trickle('a', 'b');
    trickle('b', 'a');
    const { channel } = await client.call('create_data_channel', { pc: 'a', label: 'chat' });
    await client.call('add_transceiver', { pc: 'a', source: 'canvas', canvas: { width: 320, height: 240, fps: 20, color: [0, 0, 255] }, codecs: ['video/H264'] });

    const start = process.hrtime.bigint();
    const offer = await client.call('set_local_description', { pc: 'a' });
    assert.strictEqual(offer.type, 'offer');
    await client.call('set_remote_description', { pc: 'b', description: offer });
    const answer = await client.call('set_local_description', { pc: 'b' });
    assert.strictEqual(answer.type, 'answer');
    await client.call('set_remote_description', { pc: 'a', description: answer });
    await Promise.all([connected('a'), connected('b')]);
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    console.log(`offer to connected (Chromium with Chromium): ${ms.toFixed(1)} ms`);

    const remote = await client.waitEvent((e) => e.event === 'data_channel' && e.pc === 'b' && e.label === 'chat');
    await client.waitEvent((e) => e.event === 'channel_open' && e.channel === channel);
    await client.call('send', { channel, text: 'hello from a' });
    await client.call('send', { channel, base64: Buffer.from([0, 1, 2, 255]).toString('base64') });
    const got = await client.waitEvent((e) => e.event === 'channel_message' && e.channel === remote.channel && e.text);
    assert.strictEqual(got.text, 'hello from a');
    const bin = await client.waitEvent((e) => e.event === 'channel_message' && e.channel === remote.channel && e.base64);
    assert.deepStrictEqual([...Buffer.from(bin.base64, 'base64')], [0, 1, 2, 255]);
    await client.waitEvent((e) => e.event === 'channel_open' && e.channel === remote.channel);
    await client.call('send', { channel: remote.channel, text: 'hello from b' });
    const back = await client.waitEvent((e) => e.event === 'channel_message' && e.channel === channel);
    assert.strictEqual(back.text, 'hello from b');

    // The top-left quarter of the sent canvas is solid blue; the decoded picture must show it.
    const frame = await client.call('video_frame', { pc: 'b', format: 'rgba', rect: { x: 40, y: 30, width: 4, height: 4 } });
    assert.strictEqual(frame.width, 320);
    assert.strictEqual(frame.height, 240);
    const px = Buffer.from(frame.base64, 'base64');
    assert.ok(px[2] > 180 && px[0] < 70 && px[1] < 70, `expected blue, got ${[...px.subarray(0, 4)]}`);
    const png = await client.call('video_frame', { pc: 'b' });
    assert.deepStrictEqual([...Buffer.from(png.png, 'base64').subarray(1, 4)], [0x50, 0x4e, 0x47]);

    const inbound = (await client.call('get_stats', { pc: 'b', type: 'inbound-rtp' })).find((s) => s.kind === 'video');
    assert.ok(inbound.framesDecoded > 0);
    const codecs = await client.call('get_stats', { pc: 'b', type: 'codec' });
    assert.ok(codecs.some((c) => c.id === inbound.codecId && /H264/i.test(c.mimeType)));
  });

  await t.test('a candidate given before the remote description is held until it is applied', async () => {
    await client.call('create_pc', { pc: 'h1', page: 'left' });
    await client.call('create_pc', { pc: 'h2', page: 'right' });
    await client.call('create_data_channel', { pc: 'h1', label: 'held' });
    const first = client.waitEvent((e) => e.event === 'ice_candidate' && e.pc === 'h1' && e.candidate, 10000, 'a candidate of h1');
    const offer = await client.call('set_local_description', { pc: 'h1' });
    // h1's candidates reach h2 only through the held one: h2 learns of h1 from nothing else.
    assert.deepStrictEqual(await client.call('add_ice_candidate', { pc: 'h2', candidate: (await first).candidate }), { held: true });
    await client.call('set_remote_description', { pc: 'h2', description: { type: 'offer', sdp: offer.sdp.replace(/^a=candidate.*\r\n/gm, '') } });
    await client.call('set_remote_description', { pc: 'h1', description: await client.call('set_local_description', { pc: 'h2' }) });
    trickle('h2', 'h1');
    await Promise.all([connected('h1'), connected('h2')]);
    await client.call('close_pc', { pc: 'h1' });
    await client.call('close_pc', { pc: 'h2' });
  });

  await t.test('the counter pattern reads back on the receiving page, with its times', async () => {
    await client.call('create_pc', { pc: 'p', page: 'left' });
    await client.call('create_pc', { pc: 'q', page: 'right' });
    trickle('p', 'q');
    trickle('q', 'p');
    await client.call('add_transceiver', { pc: 'p', source: 'pattern', pattern: { fps: 20 }, codecs: ['video/VP8'] });
    await client.call('set_remote_description', { pc: 'q', description: await client.call('set_local_description', { pc: 'p' }) });
    await client.call('set_remote_description', { pc: 'p', description: await client.call('set_local_description', { pc: 'q' }) });
    await Promise.all([connected('p'), connected('q')]);

    // Each page's performance.now() against this process's monotonic clock (best of a few tries).
    const offsetOf = async (pc) => {
      let best = null;
      for (let i = 0; i < 5; i += 1) {
        const t0 = performance.now();
        const { now } = await client.call('clock', { pc });
        const t1 = performance.now();
        if (!best || t1 - t0 < best.rtt) best = { rtt: t1 - t0, offset: now - (t0 + t1) / 2 };
      }
      return best.offset;
    };
    const [sendOffset, receiveOffset] = [await offsetOf('p'), await offsetOf('q')];

    assert.deepStrictEqual(await client.call('read_counters', { pc: 'q' }), []);
    // At least 15 decoded frames; a busy machine may take longer than the 0.75 s they need at 20 fps.
    let readings = [];
    for (const deadline = Date.now() + 15000; Date.now() < deadline;) {
      await new Promise((r) => setTimeout(r, 500));
      readings = readings.concat(await client.call('read_counters', { pc: 'q' }));  // each call drains
      if (readings.filter((r) => r.counter !== null).length >= 15) break;
    }
    const stamps = new Map((await client.call('pattern_stamps', { pc: 'p' })).map(([c, at]) => [c, at]));
    const read = readings.filter((r) => r.counter !== null);
    assert.ok(read.length >= 15, `only ${read.length} of ${readings.length} frames read`);
    assert.ok(read.length >= readings.length - 2, `${readings.length - read.length} frames unreadable`);
    for (let i = 1; i < read.length; i += 1) assert.ok(read[i].counter > read[i - 1].counter, 'counters rise');
    const latencies = read.filter((r) => stamps.has(r.counter))
      .map((r) => (r.at - receiveOffset) - (stamps.get(r.counter) - sendOffset));
    assert.ok(latencies.length >= 15);
    latencies.sort((a, b) => a - b);
    const median = latencies[latencies.length >> 1];
    console.log(`pattern latency (Chromium to Chromium, VP8, to the decoded frame): median ${median.toFixed(1)} ms`);
    assert.ok(median > 0 && median < 500, `median latency ${median} ms`);
    assert.strictEqual(read[0].width, 1024);
    // Each frame carries its RTP time (90 kHz), which rises with the counters at the pace they were painted.
    assert.ok(read.every((r) => Number.isInteger(r.rtp)), `RTP times: ${read.map((r) => r.rtp)}`);
    const [first, last] = [read.find((r) => stamps.has(r.counter)), read.findLast((r) => stamps.has(r.counter))];
    const rtpMs = ((last.rtp - first.rtp) >>> 0) / 90;
    const paintedMs = stamps.get(last.counter) - stamps.get(first.counter);
    assert.ok(paintedMs > 0 && Math.abs(rtpMs - paintedMs) < 0.2 * paintedMs + 30, `RTP ${rtpMs} ms against painted ${paintedMs} ms`);

    // Grabbed frames: their I420 planes, tightly packed, show in their luma the counter read from them.
    assert.deepStrictEqual(await client.call('grab_frames', { pc: 'q', count: 3, intervalMs: 120 }), []);
    let grabbed = [];
    for (const deadline = Date.now() + 10000; grabbed.length < 3 && Date.now() < deadline;) {
      await new Promise((r) => setTimeout(r, 200));
      grabbed = grabbed.concat(await client.call('grab_frames', { pc: 'q' }));
    }
    assert.strictEqual(grabbed.length, 3);
    for (const [i, g] of grabbed.entries()) {
      assert.deepStrictEqual([g.format, g.width, g.height], ['I420', 1024, 576]);
      const planes = Buffer.from(g.base64, 'base64');
      assert.strictEqual(planes.length, 1024 * 576 * 3 / 2);
      let bits = 0;
      for (let block = 0; block < 16; block += 1) if (planes[560 * 1024 + block * 32 + 16] > 128) bits |= 1 << block;
      assert.strictEqual(bits, g.counter);
      if (i > 0) assert.ok(g.at - grabbed[i - 1].at >= 120 && g.counter > grabbed[i - 1].counter);
    }
    await client.call('close_pc', { pc: 'p' });
    await client.call('close_pc', { pc: 'q' });
  });

  await t.test('closing the client closes its peer connections', async () => {
    const other = await HarnessClient.connect(harness.port);
    await other.call('create_pc', { pc: 'temp' });
    other.close();
    await new Promise((r) => other.once('close', r));
    const deadline = Date.now() + 5000;
    for (;;) {
      const res = await client.call('state', { pc: 'temp' }).then(() => 'open', (e) => e.message);
      if (/no peer connection named temp/.test(res)) break;
      assert.ok(Date.now() < deadline, 'peer connection of a closed client still open');
      await new Promise((r) => setTimeout(r, 100));
    }
  });
});

test('the harness ends with an error when its browser dies', { timeout: 60000 }, async () => {
  const fs = require('node:fs');
  const harness = await spawnHarness();
  let browsers = [];
  try {
    const children = fs.readFileSync(`/proc/${harness.child.pid}/task/${harness.child.pid}/children`, 'utf8').trim().split(/\s+/).map(Number);
    browsers = children.filter((pid) => fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'chromium');
    assert.strictEqual(browsers.length, 1);
    const exited = new Promise((r) => harness.child.once('exit', (code) => r(code)));
    process.kill(browsers[0], 'SIGKILL');
    assert.strictEqual(await exited, 1);
  } finally {
    await harness.stop();
  }
});

test('a frozen browser vanishes from its peer and comes back when thawed', { timeout: 90000 }, async (t) => {
  // Two harness processes, so that freezing one browser leaves the other running.
  const [ha, hb] = await Promise.all([spawnHarness(), spawnHarness()]);
  t.after(() => Promise.all([ha.stop(), hb.stop()]));
  const a = await HarnessClient.connect(ha.port);
  const b = await HarnessClient.connect(hb.port);
  t.after(() => { a.close(); b.close(); });
  await a.call('create_pc', { pc: 'a' });
  await b.call('create_pc', { pc: 'b' });
  // The two browsers run in separate processes, so a candidate can arrive before its peer connection
  // has the remote description, which refuses it; each side's candidates wait for that description.
  let aDescribed, bDescribed;
  const aReady = new Promise((r) => { aDescribed = r; });
  const bReady = new Promise((r) => { bDescribed = r; });
  const forward = (from, to, pc, ready) => from.on('event', (e) => {
    if (e.event === 'ice_candidate' && e.candidate) {
      ready.then(() => to.call('add_ice_candidate', { pc, candidate: e.candidate })).catch(() => {});
    }
  });
  forward(a, b, 'b', bReady);
  forward(b, a, 'a', aReady);
  await a.call('create_data_channel', { pc: 'a', label: 'x' });
  const offer = await a.call('set_local_description', { pc: 'a' });
  await b.call('set_remote_description', { pc: 'b', description: offer });
  bDescribed();
  await a.call('set_remote_description', { pc: 'a', description: await b.call('set_local_description', { pc: 'b' }) });
  aDescribed();
  const state = (s) => (e) => e.event === 'connection_state' && e.pc === 'a' && e.state === s;
  await a.waitEvent(state('connected'), 20000, 'connected');

  await b.call('freeze');
  await a.waitEvent(state('disconnected'), 30000, 'disconnected');
  a.events.length = 0;
  await b.call('thaw');
  await a.waitEvent(state('connected'), 30000, 'connected again');
});
