'use strict';
// The room service against scripted clients whose publisher is a Chromium page of their own.
// Needs a network namespace with only loopback (ctest runs it in one).
const test = require('node:test');
const assert = require('node:assert');
const { startFixture } = require('./support/fixture');
const { joinUrl, openSocket } = require('./support/client');
const { startViewer } = require('../lib/viewer');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const REASON_ROOM_CLOSED = 10;
const REASON_PARTICIPANT_REMOVED = 4;
const REASON_DUPLICATE_IDENTITY = 2;
const ACTION_RESUME = 1;
const STATE_DISCONNECTED = 3;

test('room service', { timeout: 120000 }, async (t) => {
  const fx = await startFixture({ departureTimeoutMs: 2000 });
  t.after(() => fx.stop());
  const get = (path, token) => fetch(`${fx.httpUrl}${path}`, { headers: token ? { Authorization: `Bearer ${token}` } : {} });

  await t.test('validation endpoint answers as the join would', async () => {
    const token = fx.token('val');
    const v0 = new URL(joinUrl(fx.protocol, fx.url, { v1: false }));
    const v1 = new URL(joinUrl(fx.protocol, fx.url, { v1: true }));
    const cases = [
      [`/rtc/validate${v0.search}`, token, 200, 'success'],
      [`/rtc/v1/validate${v1.search}`, token, 200, 'success'],
      [`/rtc/v1/validate${v1.search}`, 'x.y.z', 401, 'malformed token'],
      [`/rtc/validate${v0.search}`, null, 401, 'missing access token'],
      ['/rtc/v1/validate?join_request=***', token, 400, 'join_request is not base64url'],
      ['/rtc/v1/validate?join_request=AAAA', token, 400, 'bad join request wrapper'],
      [`/rtc/v2/validate${v0.search}`, token, 404, 'not found'],
    ];
    for (const [path, tok, status, body] of cases) {
      const res = await get(path, tok);
      assert.strictEqual(res.status, status, path);
      assert.match(await res.text(), new RegExp(body.replace(/[*]/g, '\\*')), path);
    }
  });

  await t.test('region list', async () => {
    const res = await get('/settings/regions', fx.token('r'));
    assert.strictEqual(res.status, 200);
    assert.match(res.headers.get('cache-control'), /max-age=\d+/);
    assert.deepStrictEqual((await res.json()).regions.map((r) => r.url), [fx.httpUrl]);
    assert.strictEqual((await get('/settings/regions', null)).status, 401);
  });

  await t.test('refused joins get the status', async () => {
    await fx.control('refuse', { status: 404, body: 'no v1 here', path: 'v1' });
    const err = await openSocket(joinUrl(fx.protocol, fx.url, { v1: true }), fx.token('r1')).then(() => null, (e) => e);
    assert.strictEqual(err.status, 404);
    assert.strictEqual(err.body, 'no v1 here');
    const ws = await openSocket(joinUrl(fx.protocol, fx.url, { v1: false }), fx.token('r1'));
    ws.terminate();
    await fx.control('refuse', { status: 0 });
    await assert.rejects(openSocket(joinUrl(fx.protocol, fx.url), 'bad'), (e) => e.status === 401);
    await assert.rejects(fx.control('refuse', { status: 200 }), /400\.\.599/);
    await fx.control('close_room', { room: 'demo' }).catch(() => {});
  });

  await t.test('v1 join with offer, publish, decode, view, close the room', async (t) => {
    const c = fx.client();
    const join = await c.connect(fx.url, fx.token('alice'), { v1: true });
    assert.match(join.room.sid, /^RM_/);
    assert.strictEqual(join.room.name, 'demo');
    assert.match(join.participant.sid, /^PA_/);
    assert.strictEqual(join.participant.identity, 'alice');
    assert.deepStrictEqual(join.ice_servers, []);
    assert.ok(join.ping_interval > 0 && join.ping_timeout > join.ping_interval);
    assert.strictEqual(join.server_info.protocol, 17);
    await c.next('answer');
    await c.connected();

    const track = await c.publishCanvas({ width: 320, height: 240, color: [0, 200, 0] });
    assert.match(track.sid, /^TR_/);
    assert.strictEqual(track.name, 'dide-vovezo');
    assert.strictEqual(track.source, 3);
    const update = await c.next('update', (u) => u.participants.some((p) => p.sid === join.participant.sid && p.tracks.length === 1));
    assert.strictEqual(update.value.participants[0].tracks[0].sid, track.sid);

    const stats = await fx.mediaPeerVideo('alice', 10);
    assert.ok(stats && stats.framesDecoded > 10, `frames decoded: ${JSON.stringify(stats)}`);
    assert.strictEqual(stats.width, 320);
    assert.strictEqual(stats.height, 240);
    assert.match(stats.codec, /H264/i);
    const shot = await fx.control('snapshot', { participant: join.participant.sid });
    assert.strictEqual(shot.width, 320);
    assert.deepStrictEqual([...Buffer.from(shot.png, 'base64').subarray(1, 4)], [0x50, 0x4e, 0x47]);

    // The viewer writes the received picture and one status line per interval.
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'viewer-'));
    t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
    const lines = [];
    const viewer = startViewer(fx.service, folder, { print: (l) => lines.push(l), intervalMs: 200 });
    const until = Date.now() + 5000;
    while (!(fs.existsSync(viewer.target) && lines.some((l) => /frames_decoded=\d+ size=320x240/.test(l))) && Date.now() < until) {
      await new Promise((r) => setTimeout(r, 100));
    }
    viewer.stop();
    assert.match(lines.find((l) => /frames_decoded/.test(l)) || lines.join('\n'), /^viewer: alice: frames_decoded=\d+ size=320x240 fps=[\d.]+ bitrate_kbps=\d+ packets_lost=\d+ codec=video\/H264/);
    assert.deepStrictEqual([...fs.readFileSync(viewer.target).subarray(1, 4)], [0x50, 0x4e, 0x47]);

    c.sendRequest('ping', 1234);
    assert.strictEqual((await c.next('pong')).value, 1234);
    c.sendRequest('ping_req', { timestamp: 5678, rtt: 3 });
    assert.strictEqual((await c.next('pong_resp')).value.last_ping_timestamp, 5678);

    const kinds = (await fx.control('requests', { participant: 'alice' })).requests.map((r) => r.kind);
    assert.ok(kinds.includes('add_track') && kinds.includes('offer') && kinds.includes('trickle'), kinds.join());

    const closed = new Promise((r) => c.once('closed', r));
    await fx.control('close_room', { room: 'demo' });
    const leave = (await c.next('leave')).value;
    assert.strictEqual(leave.reason, REASON_ROOM_CLOSED);
    assert.strictEqual(leave.action, 0);
    assert.strictEqual(leave.can_reconnect, false);
    await closed;
    assert.deepStrictEqual((await fx.control('participants')).rooms, []);
    await c.close();
  });

  await t.test('v0 join, a second participant, leave with reason and action', async () => {
    const a = fx.client();
    const joinA = await a.connect(fx.url, fx.token('bob'), { v1: false });
    await a.next('answer');
    await a.connected();
    const b = fx.client();
    const joinB = await b.connect(fx.url, fx.token('carol'), { v1: true, gzip: false });
    assert.deepStrictEqual(joinB.other_participants.map((p) => p.identity), ['bob']);
    await a.next('update', (u) => u.participants.some((p) => p.identity === 'carol'));

    await fx.control('leave', { participant: 'carol', reason: 'ParticipantRemoved', action: ACTION_RESUME });
    const leave = (await b.next('leave')).value;
    assert.strictEqual(leave.reason, REASON_PARTICIPANT_REMOVED);
    assert.strictEqual(leave.action, ACTION_RESUME);
    await assert.rejects(fx.control('leave', { participant: 'dave' }), /no participant dave/);
    await assert.rejects(fx.control('leave', {}), /several participants/);
    await assert.rejects(fx.control('leave', { participant: 'bob', reason: 'NoSuchReason' }), /no value of DisconnectReason/);

    // A client's own leave removes it; the others learn it left.
    b.sendRequest('leave', { reason: 1, action: 0 });
    const gone = await a.next('update', (u) => u.participants.some((p) => p.identity === 'carol' && p.state === STATE_DISCONNECTED));
    assert.ok(gone);
    assert.strictEqual(joinA.participant.identity, 'bob');

    // Joining again with an identity that is in the room replaces the old participant.
    const again = fx.client();
    const joinAgain = await again.connect(fx.url, fx.token('bob'));
    const replaced = (await a.next('leave')).value;
    assert.strictEqual(replaced.reason, REASON_DUPLICATE_IDENTITY);
    assert.notStrictEqual(joinAgain.participant.sid, joinA.participant.sid);
    assert.deepStrictEqual(joinAgain.other_participants, []);
    assert.strictEqual(joinAgain.room.sid, joinA.room.sid);
    await fx.control('close_room', {});
    await Promise.all([a.close(), b.close(), again.close()]);
  });

  await t.test('a nameless join gets a join response without its participant record', async () => {
    await fx.control('joins', { mode: 'nameless' });
    const c = fx.client();
    const join = await c.connect(fx.url, fx.token('nina'));
    await fx.control('joins', { mode: 'answer' });
    assert.ok(!join.participant);
    assert.match(join.room.sid, /^RM_/);
    await assert.rejects(fx.control('joins', { mode: 'later' }), /"mode" must be/);
    await fx.control('close_room', {});
    await c.close();
  });

  await t.test('a dropped socket can resume; answers can be delayed and dropped', async () => {
    const c = fx.client();
    const join = await c.connect(fx.url, fx.token('erin'));
    await c.connected();
    const closed = new Promise((r) => c.once('closed', r));
    await fx.control('drop', { participant: 'erin' });
    assert.strictEqual(await closed, 1006); // no close frame
    const [room] = (await fx.control('participants')).rooms;
    assert.strictEqual(room.participants[0].connected, false);
    assert.strictEqual(room.participants[0].resumptions, 0);

    const ws = await openSocket(joinUrl(fx.protocol, fx.url, { reconnect: true, sid: join.participant.sid }), fx.token('erin'));
    c.ws = ws;
    c.listen(ws);
    await c.next('reconnect');
    const [resumed] = (await fx.control('participants')).rooms;
    assert.strictEqual(resumed.participants[0].resumptions, 1);
    await assert.rejects(openSocket(joinUrl(fx.protocol, fx.url, { reconnect: true, sid: 'PA_unknown' }), fx.token('erin')), (e) => e.status === 404);

    await fx.control('answers', { mode: 'delay', delay_ms: 700 });
    const answers = () => c.messages.filter((m) => m.kind === 'answer').length;
    const before = answers();
    const offer = await c.harness.call({ op: 'create_offer', pc: c.pc, options: { iceRestart: true } });
    const sentAt = Date.now();
    c.sendRequest('offer', { type: 'offer', sdp: offer.sdp, id: 3 });
    await c.nth('answer', before + 1);
    assert.ok(Date.now() - sentAt >= 650, 'answer came before the delay');

    await fx.control('answers', { mode: 'drop' });
    c.sendRequest('offer', { type: 'offer', sdp: offer.sdp, id: 4 });
    await new Promise((r) => setTimeout(r, 800));
    assert.strictEqual(answers(), before + 1);
    await fx.control('answers', { mode: 'answer' });
    await assert.rejects(fx.control('answers', { mode: 'later' }), /"mode" must be/);

    // Without a socket for longer than the departure time-out, the participant is gone.
    c.ws.terminate();
    const end = Date.now() + 6000;
    while ((await fx.control('participants')).rooms.length && Date.now() < end) await new Promise((r) => setTimeout(r, 200));
    assert.deepStrictEqual((await fx.control('participants')).rooms, []);
    await c.close();
  });
});
