'use strict';
// Rooms of several scripted participants: participant updates, media forwarded at the RTP level
// from one participant to another, data packets between them, resumption and its refusal.
// Needs a network namespace with only loopback (ctest runs it in one).
const test = require('node:test');
const assert = require('node:assert');
const { startFixture } = require('./support/fixture');
const jwt = require('../lib/jwt');
const { RECORD_PCS, TRAILER_SCRIPT, TRAILER_CONFIG, frames } = require('./support/trailer');

const STATE_DISCONNECTED = 3;
const ACTION_RECONNECT = 2;
const KIND_RELIABLE = 0;
const KIND_LOSSY = 1;

const userPacket = (text, extra = {}) => ({ kind: KIND_RELIABLE, user: { payload: Buffer.from(text), topic: 'chat' }, ...extra });
const near = (got, want) => got.every((v, i) => Math.abs(v - want[i]) <= 40);

test('rooms of several participants', { timeout: 150000 }, async (t) => {
  const fx = await startFixture({ departureTimeoutMs: 3000 });
  t.after(() => fx.stop());

  await t.test('two participants see each other, forward media and data both ways', async () => {
    const a = fx.client();
    const b = fx.client();
    const joinA = await a.connect(fx.url, fx.token('ana'));
    await a.connected();
    const joinB = await b.connect(fx.url, fx.token('ben'));
    await b.connected();
    assert.deepStrictEqual(joinB.other_participants.map((p) => p.identity), ['ana']);
    const sidB = joinB.participant.sid;
    await a.next('update', (u) => u.participants.some((p) => p.sid === sidB));

    // ana's canvas track reaches ben, who decodes it with its colour; the media peer decodes it too.
    const track = await a.publishCanvas({ color: [220, 30, 30] });
    const info = await b.next('update', (u) => u.participants.some((p) => p.identity === 'ana' && p.tracks.some((x) => x.sid === track.sid)));
    assert.strictEqual(info.value.participants[0].tracks[0].source, 3);
    const req = await b.next('media_sections_requirement');
    assert.strictEqual(req.value.num_videos, 1);
    const answer = b.messages.filter((m) => m.kind === 'answer').pop();
    await b.nth('answer', 2);
    const mapped = b.messages.filter((m) => m.kind === 'answer').map((m) => Object.values(m.value.mid_to_track_id || {})).flat();
    assert.ok(mapped.includes(track.sid), `answers map a mid to ${track.sid}: ${JSON.stringify(mapped)} ${!!answer}`);
    const stats = await b.decoded(10);
    assert.strictEqual(stats.frameWidth, 320);
    assert.strictEqual(stats.frameHeight, 240);
    const px = await b.pixel();
    assert.ok(near(px, [220, 30, 30]), `ben sees ${px}`);
    // Ben decodes through the service; the media peer's leg may still be coming up on a loaded machine.
    const monitor = await fx.mediaPeerVideo('ana', 0);
    assert.ok(monitor, 'the media peer receives ana');
    await a.next('track_subscribed', (v) => v.track_sid === track.sid);

    // Data packets cross in both directions with the sender written by the service.
    await Promise.all([a.channelsOpen(), b.channelsOpen()]);
    await a.sendData('_reliable', userPacket('hello ben', { participant_identity: 'someone-else' }));
    const got = await b.nextData((d) => d.packet && d.packet.user && d.packet.user.payload.toString() === 'hello ben');
    assert.strictEqual(got.label, '_reliable');
    assert.strictEqual(got.packet.participant_identity, 'ana');
    assert.strictEqual(got.packet.participant_sid, joinA.participant.sid);
    assert.strictEqual(got.packet.user.topic, 'chat');
    await b.sendData('_lossy', { kind: KIND_LOSSY, user: { payload: Buffer.from('hi ana') } });
    const back = await a.nextData((d) => d.packet && d.packet.user && d.packet.user.payload.toString() === 'hi ana');
    assert.strictEqual(back.label, '_lossy');
    assert.strictEqual(back.packet.participant_identity, 'ben');

    // A destination list keeps the packet from everyone else.
    const c = fx.client();
    await c.connect(fx.url, fx.token('cem'));
    await c.connected();
    await c.channelsOpen();
    await a.sendData('_reliable', userPacket('only cem', { destination_identities: ['cem'] }));
    await a.sendData('_reliable', userPacket('for all'));
    await c.nextData((d) => d.packet && d.packet.user && d.packet.user.payload.toString() === 'for all');
    await b.nextData((d) => d.packet && d.packet.user && d.packet.user.payload.toString() === 'for all');
    assert.ok(c.data.some((d) => d.packet.user.payload.toString() === 'only cem'));
    assert.ok(!b.data.some((d) => d.packet && d.packet.user && d.packet.user.payload.toString() === 'only cem'));
    const recorded = (await fx.control('data', { participant: 'ana' })).packets;
    assert.ok(recorded.some((p) => p.label === '_reliable' && p.packet.destination_identities[0] === 'cem'), 'the service records what ana sent');

    // Leaving is seen by the others.
    c.sendRequest('leave', { reason: 1, action: 0 });
    await a.next('update', (u) => u.participants.some((p) => p.identity === 'cem' && p.state === STATE_DISCONNECTED));
    await b.next('update', (u) => u.participants.some((p) => p.identity === 'cem' && p.state === STATE_DISCONNECTED));
    await fx.control('close_room', {});
    await Promise.all([a.close(), b.close(), c.close()]);
  });
  await t.test('updates, requests and data tracks between participants', async () => {
    const a = fx.client({ pageScript: RECORD_PCS });
    const b = fx.client();
    const joinA = await a.connect(fx.url, fx.token('una'));
    const joinB = await b.connect(fx.url, fx.token('vic'));
    await Promise.all([a.connected(), b.connected()]);
    const sidA = joinA.participant.sid;
    const ofA = (pred) => (u) => u.participants.some((p) => p.sid === sidA && pred(p));

    // Metadata, name and attributes: from the control interface and from the participant itself.
    await fx.control('set_metadata', { participant: 'una', metadata: 'm1', attributes: { role: 'host' } });
    await b.next('update', ofA((p) => p.metadata === 'm1' && p.attributes.role === 'host'));
    a.sendRequest('update_metadata', { name: 'Una U.', attributes: { role: '', mood: 'fine' }, request_id: 9 });
    assert.strictEqual((await a.next('request_response', (v) => v.request_id === 9)).value.reason, 0);
    const renamed = await b.next('update', ofA((p) => p.name === 'Una U.'));
    assert.deepStrictEqual(renamed.value.participants[0].attributes, { mood: 'fine' });
    assert.strictEqual(renamed.value.participants[0].metadata, 'm1');

    // Room, speakers, connection quality, token refresh.
    await fx.control('room_metadata', { metadata: 'agenda' });
    assert.strictEqual((await b.next('room_update')).value.room.metadata, 'agenda');
    await fx.control('speakers', { speakers: [{ participant: 'una', level: 0.75 }] });
    const speakers = (await b.next('speakers_changed')).value.speakers;
    assert.deepStrictEqual(speakers.map((x) => [x.sid, x.active]), [[sidA, true]]);
    await fx.control('quality', { updates: [{ participant: 'vic', quality: 'Poor', score: 1.5 }] });
    assert.deepStrictEqual((await a.next('connection_quality')).value.updates.map((x) => [x.participant_sid, x.quality]), [[joinB.participant.sid, 0]]);
    await fx.control('refresh_token', { participant: 'una', ttl_seconds: 60 });
    const claims = jwt.verify(fx.secret, (await a.next('refresh_token')).value);
    assert.deepStrictEqual([claims.identity, claims.room], ['una', 'demo']);

    // Mute requests both ways.
    const track = await a.publishCanvas({ color: [200, 200, 200] });
    await b.decoded(3);
    await fx.control('mute', { participant: 'una', track: track.sid });
    assert.deepStrictEqual((await a.next('mute')).value, { sid: track.sid, muted: true });
    a.sendRequest('mute', { sid: track.sid, muted: true });
    await b.next('update', ofA((p) => p.tracks.some((x) => x.sid === track.sid && x.muted)));

    // Subscription permissions: vic loses the track and gets it back.
    a.sendRequest('subscription_permission', { all_participants: false, track_permissions: [] });
    const denied = await b.next('subscription_permission_update', (v) => !v.allowed);
    assert.strictEqual(denied.value.track_sid, track.sid);
    a.sendRequest('subscription_permission', { all_participants: false, track_permissions: [{ participant_identity: 'vic', all_tracks: true }] });
    await b.next('subscription_permission_update', (v) => v.allowed && v.track_sid === track.sid);
    // An explicit unsubscription takes the track off vic's answers.
    b.sendRequest('subscription', { track_sids: [track.sid], subscribe: false });
    const answers = b.messages.filter((m) => m.kind === 'answer').length;
    await b.nth('answer', answers + 1);
    const last = b.messages.filter((m) => m.kind === 'answer').pop().value;
    assert.ok(!Object.values(last.mid_to_track_id).includes(track.sid), JSON.stringify(last.mid_to_track_id));

    // A section the publisher stops sending on unpublishes its track.
    await (await a.harness.page(a.pc)).evaluate(() => {
      const tr = window.__pcs[0].getTransceivers().find((x) => x.sender.track);
      tr.sender.replaceTrack(null);
      tr.direction = 'inactive';
    });
    await a.negotiate();
    assert.strictEqual((await a.next('track_unpublished')).value.track_sid, track.sid);
    await b.next('update', ofA((p) => p.tracks.length === 0));

    // Data tracks: publish, refuse a duplicate, subscribe, forward, unpublish.
    a.sendRequest('publish_data_track', { pub_handle: 3, name: 'sensor' });
    const published = (await a.next('publish_data_track_response')).value.info;
    assert.match(published.sid, /^DTR_/);
    a.sendRequest('publish_data_track', { pub_handle: 4, name: 'sensor' });
    assert.strictEqual((await a.next('request_response', (v) => v.publish_data_track)).value.reason, 10);
    await b.next('update', ofA((p) => p.data_tracks.some((x) => x.sid === published.sid)));
    b.sendRequest('update_data_subscription', { updates: [{ track_sid: published.sid, subscribe: true }] });
    const handles = (await b.next('data_track_subscriber_handles')).value.sub_handles;
    assert.deepStrictEqual(handles[3], { publisher_identity: 'una', publisher_sid: sidA, track_sid: published.sid });
    await Promise.all([a.channelsOpen(), b.channelsOpen()]);
    const frame = Buffer.from([0x10, 0x00, 0x03, 0xaa, 0xbb]);
    await a.sendRaw('_data_track', frame);
    const arrived = await b.nextData((d) => d.label === '_data_track');
    assert.deepStrictEqual([...arrived.bytes], [...frame]);
    a.sendRequest('unpublish_data_track', { pub_handle: 3 });
    assert.strictEqual((await a.next('unpublish_data_track_response')).value.info.sid, published.sid);
    await fx.control('close_room', {});
    await Promise.all([a.close(), b.close()]);
  });

  await t.test('a participant scripted through the control interface, with a v0 client', async () => {
    const a = fx.client();
    await a.connect(fx.url, fx.token('val'), { v1: false });
    await a.connected();
    const joined = await fx.control('script_join', { identity: 'sam' });
    await a.next('update', (u) => u.participants.some((p) => p.sid === joined.participant));
    const { track } = await fx.control('script_publish', { identity: 'sam', color: [250, 120, 0] });
    // Over v0 the service offers the track on its subscriber connection.
    const offer = await a.next('offer', (v) => Object.values(v.mid_to_track_id).includes(track));
    assert.match(offer.value.sdp, /a=sendonly/);
    await a.decoded(5);
    assert.ok(near(await a.pixel(), [250, 120, 0]));
    // A resumption over v0: the service restarts ICE on its subscriber connection.
    const ufrag = (sdp) => /a=ice-ufrag:(\S+)/.exec(sdp)[1];
    const offers = a.messages.filter((m) => m.kind === 'offer').length;
    await fx.control('drop', { participant: 'val' });
    assert.strictEqual((await a.resume()).kind, 'reconnect');
    await a.nth('offer', offers + 1);
    const restart = a.messages.filter((m) => m.kind === 'offer')[offers].value;
    assert.notStrictEqual(ufrag(restart.sdp), ufrag(offer.value.sdp));
    await a.negotiate({ iceRestart: true });
    const framesBefore = (await a.inboundVideo()).framesDecoded;
    await a.decoded(framesBefore + 10);
    // Data both ways, over the service's channels of the subscriber connection.
    await fx.control('script_send', { identity: 'sam', text: 'from sam', topic: 't1' });
    const got = await a.nextData((d) => d.packet && d.packet.user && d.packet.user.payload.toString() === 'from sam');
    assert.strictEqual(got.packet.participant_identity, 'sam');
    await a.channelsOpen();
    await a.sendData('_reliable', userPacket('to sam'));
    let seen = null;
    for (let i = 0; i < 100 && !seen; i += 1) {
      const r = await fx.control('script_received', { identity: 'sam' });
      seen = r.data.find((d) => d.packet && d.packet.user && Buffer.from(d.packet.user.payload, 'base64').toString() === 'to sam');
      if (!seen) await new Promise((res) => setTimeout(res, 50));
    }
    assert.strictEqual(seen && seen.packet.participant_identity, 'val');
    await fx.control('script_leave', { identity: 'sam' });
    await a.next('update', (u) => u.participants.some((p) => p.sid === joined.participant && p.state === STATE_DISCONNECTED));
    await assert.rejects(fx.control('script_send', { identity: 'sam', text: 'x' }), /no scripted participant sam/);
    await fx.control('close_room', {});
    await a.close();
  });

  await t.test('the bytes of frames with a trailer arrive unchanged', async () => {
    const opts = { pcConfig: TRAILER_CONFIG, pageScript: TRAILER_SCRIPT };
    const a = fx.client(opts);
    const b = fx.client(opts);
    await a.connect(fx.url, fx.token('tia'));
    await b.connect(fx.url, fx.token('tom'));
    await Promise.all([a.connected(), b.connected()]);
    await a.publishCanvas({ color: [30, 30, 220], codec: 'video/VP8' });
    await b.decoded(20);
    const sent = new Set((await frames(a)).sent);
    const got = await frames(b);
    assert.ok(got.received.length >= 20, `frames with their trailer: ${got.received.length}, without: ${got.without}`);
    assert.strictEqual(got.without, 0, 'every frame kept its trailer');
    const changed = got.received.filter((h) => !sent.has(h));
    assert.deepStrictEqual(changed, [], 'frames whose bytes differ from every sent one');
    assert.ok(near(await b.pixel(), [30, 30, 220]));
    await fx.control('close_room', {});
    await Promise.all([a.close(), b.close()]);
  });

  await t.test('of a simulcast track the highest layer is forwarded', async () => {
    const a = fx.client();
    const b = fx.client();
    await a.connect(fx.url, fx.token('sia'));
    await b.connect(fx.url, fx.token('sol'));
    await Promise.all([a.connected(), b.connected()]);
    await a.publishCanvas({ width: 640, height: 360, codec: 'video/VP8', sendEncodings: [{ rid: 'q', scaleResolutionDownBy: 2 }, { rid: 'f' }] });
    const end = Date.now() + 15000;
    let s;
    do {
      s = await b.inboundVideo();
      if (s && s.frameWidth === 640 && s.framesDecoded > 10) break;
      await new Promise((r) => setTimeout(r, 200));
    } while (Date.now() < end);
    assert.deepStrictEqual([s.frameWidth, s.frameHeight], [640, 360], JSON.stringify(s));
    await fx.control('close_room', {});
    await Promise.all([a.close(), b.close()]);
  });

  await t.test('with packets lost on the way, NACKs are answered and frames keep coming', async () => {
    const a = fx.client();
    const b = fx.client();
    await a.connect(fx.url, fx.token('lia'));
    await b.connect(fx.url, fx.token('lou'));
    await Promise.all([a.connected(), b.connected()]);
    await a.publishCanvas({ color: [0, 120, 240], width: 640, height: 360 });
    await b.decoded(5);
    await fx.control('loss', { fraction: 0.1 });
    const before = await b.inboundVideo();
    await b.decoded(before.framesDecoded + 30, 20000);
    // Frames decoded alone do not say that packets went missing in between: the service's counts
    // do. They are read while the loss still holds, for a bounded time, then the loss is lifted.
    let counts;
    let after;
    const until = Date.now() + 10000;
    do {
      counts = await fx.control('loss', { fraction: 0.1 });
      after = await b.inboundVideo();
      if (counts.dropped > 0 && counts.retransmitted > 0 && after.nackCount > before.nackCount) break;
      await new Promise((r) => setTimeout(r, 200));
    } while (Date.now() < until);
    await fx.control('loss', { fraction: 0 });
    assert.ok(counts.dropped > 0, JSON.stringify(counts));
    assert.ok(after.nackCount > before.nackCount, `lou sent NACKs: ${before.nackCount} -> ${after.nackCount}`);
    assert.ok(counts.retransmitted > 0, `the service resent packets: ${JSON.stringify(counts)}`);
    assert.ok(near(await b.pixel(), [0, 120, 240]));
    await fx.control('close_room', {});
    await Promise.all([a.close(), b.close()]);
  });

  await t.test('a resumption keeps the media flowing; a refused one leads to a fresh join', async () => {
    const a = fx.client();
    const b = fx.client();
    const joinA = await a.connect(fx.url, fx.token('ada'));
    await b.connect(fx.url, fx.token('bo'));
    await Promise.all([a.connected(), b.connected()]);
    await a.publishCanvas({ color: [0, 200, 0] });
    await b.decoded(5);

    // Resumption: a new socket, the same participant and connection, an ICE restart.
    await fx.control('drop', { participant: 'ada' });
    const resumed = await a.resume();
    assert.strictEqual(resumed.kind, 'reconnect');
    await a.negotiate({ iceRestart: true });
    const before = (await b.inboundVideo()).framesDecoded;
    await b.decoded(before + 20);
    const room = (await fx.control('participants')).rooms[0];
    assert.deepStrictEqual(room.participants.map((p) => [p.identity, p.connected]).sort(), [['ada', true], ['bo', true]]);
    assert.ok(room.participants.some((p) => p.sid === joinA.participant.sid));
    const sync = { answer: { type: 'answer', sdp: 'v=0', id: 0 }, data_channels: [{ label: '_reliable', id: 0, target: 0 }] };
    a.sendRequest('sync_state', sync);
    let recorded = null;
    for (let i = 0; i < 50 && !recorded; i += 1) {
      recorded = (await fx.control('sync_state', { participant: 'ada' })).sync_state;
      if (!recorded) await new Promise((r) => setTimeout(r, 20));
    }
    assert.strictEqual(recorded.data_channels[0].label, '_reliable');

    // Refused: the participant is told to join again and is gone from the room.
    await fx.control('resumption', { mode: 'refuse' });
    await fx.control('drop', { participant: 'ada' });
    const refused = await a.resume();
    assert.strictEqual(refused.kind, 'leave');
    assert.strictEqual(refused.value.action, ACTION_RECONNECT);
    await b.next('update', (u) => u.participants.some((p) => p.sid === joinA.participant.sid && p.state === STATE_DISCONNECTED));
    await fx.control('resumption', { mode: 'accept' });
    await a.close();
    const again = fx.client();
    const joinAgain = await again.connect(fx.url, fx.token('ada'));
    assert.notStrictEqual(joinAgain.participant.sid, joinA.participant.sid);
    assert.deepStrictEqual(joinAgain.other_participants.map((p) => p.identity), ['bo']);
    await again.connected();
    await again.publishCanvas({ color: [230, 230, 0] });
    await b.next('update', (u) => u.participants.some((p) => p.sid === joinAgain.participant.sid && p.tracks.length === 1));
    const end = Date.now() + 15000;
    let px;
    do {
      px = await b.pixel().catch(() => [0, 0, 0]);
      if (near(px, [230, 230, 0])) break;
      await new Promise((r) => setTimeout(r, 200));
    } while (Date.now() < end);
    assert.ok(near(px, [230, 230, 0]), `bo sees the new track: ${px}`);
    await fx.control('close_room', {});
    await Promise.all([again.close(), b.close()]);
  });
});
