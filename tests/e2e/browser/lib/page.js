// Runs inside a Chromium page. Holds the page's peer connections, data channels and canvas sources
// by name, and reports what happens to them through the binding `__harnessEvent` that the node side
// exposes before this script runs. Every operation is a plain function of window.harness that takes
// and returns JSON-able values, so the node side can call it with page.evaluate.
(() => {
  const pcs = new Map();        // pc name -> RTCPeerConnection
  const channels = new Map();   // channel name -> { pc, dc }
  const videos = new Map();     // "pc/mid" -> <video> showing that receiver's track
  const sources = [];           // canvas sources, drawn until their peer connection closes
  const early = new Map();      // RTCPeerConnection -> candidates given before its remote description
  let channelCount = 0;

  const emit = (event) => {
    // The binding may be gone while the page closes; a lost event then is of no use to anyone.
    try { window.__harnessEvent(event); } catch (e) { /* page closing */ }
  };

  const needPc = (name) => {
    const pc = pcs.get(name);
    if (!pc) throw new Error(`no peer connection named ${name}`);
    return pc;
  };
  const needChannel = (name) => {
    const entry = channels.get(name);
    if (!entry) throw new Error(`no data channel named ${name}`);
    return entry.dc;
  };

  const toBase64 = (buffer) => {
    const bytes = new Uint8Array(buffer);
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  };
  const fromBase64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));

  const wireChannel = (pcName, dc) => {
    // Named after the peer connection, so the node side can route channel operations to the page.
    const name = `${pcName}.dc${++channelCount}`;
    channels.set(name, { pc: pcName, dc });
    dc.binaryType = 'arraybuffer';
    const base = { pc: pcName, channel: name, label: dc.label };
    dc.onopen = () => emit({ event: 'channel_open', ...base });
    dc.onclose = () => emit({ event: 'channel_close', ...base });
    dc.onmessage = (m) => {
      if (typeof m.data === 'string') emit({ event: 'channel_message', ...base, text: m.data });
      else emit({ event: 'channel_message', ...base, base64: toBase64(m.data) });
    };
    return name;
  };

  // A moving picture on a canvas: a colour bar that walks across a gradient, a frame counter, and a
  // solid block of the chosen colour in the top-left quarter so that a receiver can check pixels.
  const canvasSource = (pcName, { width = 640, height = 360, fps = 20, color = [255, 0, 0] } = {}) => {
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const ctx = canvas.getContext('2d');
    let frame = 0;
    const draw = () => {
      frame += 1;
      const grad = ctx.createLinearGradient(0, 0, width, height);
      grad.addColorStop(0, '#202040');
      grad.addColorStop(1, '#40a0a0');
      ctx.fillStyle = grad;
      ctx.fillRect(0, 0, width, height);
      ctx.fillStyle = `rgb(${color[0]},${color[1]},${color[2]})`;
      ctx.fillRect(0, 0, width / 2, height / 2);
      ctx.fillStyle = '#ffffff';
      ctx.fillRect((frame * 8) % width, height * 0.75, width / 16, height / 8);
      ctx.font = `${Math.max(12, height / 12)}px sans-serif`;
      ctx.fillText(String(frame), width * 0.6, height * 0.3);
    };
    draw();
    const timer = setInterval(draw, 1000 / fps);
    const stream = canvas.captureStream(fps);
    sources.push({ canvas, timer, stream, pc: pcName });
    return stream;
  };

  // The 1024x576 counter pattern that our C++ senders draw too (tests/lumeric/support/test_pattern.h
  // holds the layout; keep the two in step): eight colour bars, a grey band with a white block that
  // moves 16 columns a frame, and a bottom row of 32 blocks, the frame counter's 16 bits (lowest
  // first, white for 1) and then the same bits inverted. Frames are captured on demand, and the time
  // each counter was handed to the track is kept for the latency measurement.
  const PATTERN_W = 1024;
  const PATTERN_H = 576;
  const PATTERN_BARS = ['#ffffff', '#ffff00', '#00ffff', '#00ff00', '#ff00ff', '#ff0000', '#0000ff', '#000000'];
  // A busy frame has fresh grey noise of 4x4 blocks in the band (but the moving block), so that an
  // encoder has more to send than a megabit a second lets it.
  const drawPattern = (ctx, counter, busy = false) => {
    PATTERN_BARS.forEach((c, i) => { ctx.fillStyle = c; ctx.fillRect(i * 128, 0, 128, 448); });
    ctx.fillStyle = '#808080';
    ctx.fillRect(0, 448, PATTERN_W, 128);
    if (busy) {
      const noise = ctx.createImageData(PATTERN_W, 96);
      for (let y = 0; y < 96; y += 4) {
        for (let x = 0; x < PATTERN_W; x += 4) {
          const v = 64 + Math.floor(Math.random() * 128);
          for (let dy = 0; dy < 4; dy += 1) {
            for (let dx = 0; dx < 4; dx += 1) {
              const o = ((y + dy) * PATTERN_W + x + dx) * 4;
              noise.data[o] = v; noise.data[o + 1] = v; noise.data[o + 2] = v; noise.data[o + 3] = 255;
            }
          }
        }
      }
      ctx.putImageData(noise, 0, 448);
    }
    ctx.fillStyle = '#ffffff';
    ctx.fillRect(((counter >>> 0) * 16) % (PATTERN_W - 96), 448, 96, 96);
    for (let block = 0; block < 32; block += 1) {
      const bit = ((counter >>> (block % 16)) & 1) === 1;
      ctx.fillStyle = (block < 16 ? bit : !bit) ? '#ffffff' : '#000000';
      ctx.fillRect(block * 32, 544, 32, 32);
    }
  };
  // The counter from RGBA bytes of the pattern's bottom row (any size), or null when a block is
  // neither clearly black nor clearly white or the inverted copy disagrees.
  const readCounter = (data, width, height) => {
    const half = Math.max(1, Math.floor((4 * width) / PATTERN_W));
    const cy = Math.floor(height / 2);
    let bits = 0;
    for (let block = 0; block < 32; block += 1) {
      const cx = Math.floor(((block * 32 + 16) * width) / PATTERN_W);
      let sum = 0;
      let n = 0;
      for (let y = Math.max(0, cy - half); y < Math.min(height, cy + half); y += 1) {
        for (let x = Math.max(0, cx - half); x < Math.min(width, cx + half); x += 1) {
          const i = (y * width + x) * 4;
          sum += (data[i] * 77 + data[i + 1] * 150 + data[i + 2] * 29) >> 8;
          n += 1;
        }
      }
      const mean = n ? sum / n : 0;
      if (mean > 85 && mean < 170) return null;
      if (mean >= 170) bits = (bits | (1 << block)) >>> 0;
    }
    const value = bits & 0xffff;
    return ((~(bits >>> 16)) & 0xffff) === value ? value : null;
  };
  const patternSource = (pcName, { fps = 20, contentHint = 'detail', busy = false } = {}) => {
    const canvas = document.createElement('canvas');
    canvas.width = PATTERN_W;
    canvas.height = PATTERN_H;
    const ctx = canvas.getContext('2d');
    const stream = canvas.captureStream(0);
    const track = stream.getVideoTracks()[0];
    track.contentHint = contentHint;
    const source = { canvas, stream, pc: pcName, stamps: [] };
    let counter = 0;
    const tick = () => {
      counter += 1;
      drawPattern(ctx, counter, busy);
      track.requestFrame();
      source.stamps.push([counter & 0xffff, performance.now()]);
      if (source.stamps.length > 10000) source.stamps.shift();
    };
    tick();
    source.timer = setInterval(tick, 1000 / fps);
    sources.push(source);
    return stream;
  };

  // A sine tone from an oscillator of the page's audio context (48 kHz), at half the full scale.
  const oscillatorSource = (pcName, { frequency = 440 } = {}) => {
    const context = new AudioContext({ sampleRate: 48000 });
    const oscillator = context.createOscillator();
    oscillator.frequency.value = frequency;
    const gain = context.createGain();
    gain.gain.value = 0.5;
    const destination = context.createMediaStreamDestination();
    oscillator.connect(gain).connect(destination);
    oscillator.start();
    context.resume().catch(() => {});
    const stream = destination.stream;
    sources.push({ stream, pc: pcName, timer: null, close: () => context.close().catch(() => {}) });
    return stream;
  };

  // Reads the counter of every decoded frame of a received track as it leaves the decoder (a
  // MediaStreamTrackProcessor over a clone of the track), with the time it reached the page
  // (performance.now()) and its size. A <video>'s requestVideoFrameCallback would give the
  // compositor's time instead, in steps of the display rate, and in headless Chromium it stops
  // firing on a page that sat idle for a while although frames go on being decoded. Each reading
  // also has the frame's RTP time (its metadata's rtpTimestamp), or null where the frame has none.
  // The decoded frames of a clone of `track`, and the counter a frame shows (its counter row drawn
  // into a strip and read back).
  const decodedFrames = (track) => {
    const clone = track.clone();
    const frames = new MediaStreamTrackProcessor({ track: clone }).readable.getReader();
    const strip = document.createElement('canvas');
    strip.width = PATTERN_W;
    strip.height = 32;
    const ctx = strip.getContext('2d', { willReadFrequently: true });
    const counterOf = (frame, w, h) => {
      const top = (544 * h) / PATTERN_H;
      ctx.drawImage(frame, 0, top, w, h - top, 0, 0, PATTERN_W, 32);
      return readCounter(ctx.getImageData(0, 0, PATTERN_W, 32).data, PATTERN_W, 32);
    };
    return { frames, counterOf, stop: () => { frames.cancel().catch(() => {}); clone.stop(); } };
  };
  const counterReaders = new Map();   // "pc/mid" -> { readings: [...], stop() }
  const startCounterReader = (key, track) => {
    const { frames, counterOf, stop } = decodedFrames(track);
    const reader = { readings: [], stop };
    (async () => {
      for (;;) {
        const { value: frame, done } = await frames.read();
        if (done) return;
        const at = performance.now();
        let rtp = null;
        try {
          const m = typeof frame.metadata === 'function' ? frame.metadata() : null;
          if (m && Number.isFinite(m.rtpTimestamp)) rtp = m.rtpTimestamp;
        } catch (_) { /* no metadata */ }
        const w = frame.displayWidth;
        const h = frame.displayHeight;
        const counter = counterOf(frame, w, h);
        frame.close();
        reader.readings.push({ counter, at, width: w, height: h, rtp });
        if (reader.readings.length > 10000) reader.readings.shift();
      }
    })().catch(() => {});
    counterReaders.set(key, reader);
    return reader;
  };

  // Grabs decoded frames of a received track for a picture-quality measure (a MediaStreamTrackProcessor
  // over a clone of the track): `count` frames, the first one at once and each next one `intervalMs`
  // or more after the one before, each as its I420 planes (VideoFrame.copyTo, tightly packed) with
  // the counter it shows, read as startCounterReader reads it. A frame the decoder gives in another
  // format is kept without its planes, with its format.
  const frameGrabbers = new Map();    // "pc/mid" -> { frames: [...], grabbed, stop() }
  const startFrameGrabber = (key, track, count, intervalMs) => {
    const { frames, counterOf, stop } = decodedFrames(track);
    const grabber = { frames: [], grabbed: 0, stop };
    (async () => {
      let next = 0;
      while (grabber.grabbed < count) {
        const { value: frame, done } = await frames.read();
        if (done) return;
        const at = performance.now();
        if (at < next) { frame.close(); continue; }
        next = at + intervalMs;
        grabber.grabbed += 1;
        try {
          const w = frame.visibleRect.width;
          const h = frame.visibleRect.height;
          const counter = counterOf(frame, w, h);
          const entry = { counter, at, width: w, height: h, format: frame.format };
          if (frame.format === 'I420') {
            const cw = Math.ceil(w / 2);
            const ch = Math.ceil(h / 2);
            const planes = new Uint8Array(w * h + 2 * cw * ch);
            await frame.copyTo(planes, { layout: [{ offset: 0, stride: w }, { offset: w * h, stride: cw },
              { offset: w * h + cw * ch, stride: cw }] });
            entry.planes = planes;
          }
          grabber.frames.push(entry);
        } finally {
          frame.close();
        }
      }
      grabber.stop();
    })().catch(() => {});
    frameGrabbers.set(key, grabber);
    return grabber;
  };

  const videoKey = (pc, mid) => `${pc}/${mid}`;

  // The <video> that shows the track received on a transceiver (by mid, or the first video receiver).
  const videoReceiver = (pcName, mid) => {
    const pc = needPc(pcName);
    const transceivers = pc.getTransceivers().filter((t) => t.receiver.track && t.receiver.track.kind === 'video');
    // Without a mid: the first section that really receives (an inactive one has a track too).
    const receiving = (x) => x.mid != null && (x.currentDirection === 'recvonly' || x.currentDirection === 'sendrecv');
    const t = mid == null ? transceivers.find(receiving) : transceivers.find((x) => x.mid === String(mid));
    if (!t) throw new Error(`no video receiver${mid == null ? '' : ` with mid ${mid}`} on ${pcName}`);
    return t;
  };

  const videoFor = async (pcName, mid) => {
    const t = videoReceiver(pcName, mid);
    const key = videoKey(pcName, t.mid);
    let video = videos.get(key);
    if (!video) {
      video = document.createElement('video');
      video.muted = true;
      video.autoplay = true;
      video.playsInline = true;
      video.srcObject = new MediaStream([t.receiver.track]);
      document.body.appendChild(video);
      videos.set(key, video);
      video.play().catch(() => {});
    }
    return video;
  };

  const harness = {
    createPc(name, config = {}) {
      if (pcs.has(name)) throw new Error(`peer connection ${name} exists`);
      const pc = new RTCPeerConnection({ iceServers: [], ...config });
      pcs.set(name, pc);
      pc.onicecandidate = (e) => emit({
        event: 'ice_candidate', pc: name,
        candidate: e.candidate ? { candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid, sdpMLineIndex: e.candidate.sdpMLineIndex } : null,
      });
      pc.onconnectionstatechange = () => emit({ event: 'connection_state', pc: name, state: pc.connectionState });
      pc.oniceconnectionstatechange = () => emit({ event: 'ice_connection_state', pc: name, state: pc.iceConnectionState });
      pc.onsignalingstatechange = () => emit({ event: 'signaling_state', pc: name, state: pc.signalingState });
      pc.onnegotiationneeded = () => emit({ event: 'negotiation_needed', pc: name });
      pc.ontrack = (e) => emit({
        event: 'track', pc: name, mid: e.transceiver.mid, kind: e.track.kind, track: e.track.id,
        streams: e.streams.map((s) => s.id),
      });
      pc.ondatachannel = (e) => {
        const channel = wireChannel(name, e.channel);
        emit({ event: 'data_channel', pc: name, channel, label: e.channel.label, id: e.channel.id });
      };
      return { pc: name };
    },

    closePc(name) {
      const pc = needPc(name);
      pc.close();
      pcs.delete(name);
      for (const [key, v] of videos) if (key.startsWith(`${name}/`)) { v.srcObject = null; v.remove(); videos.delete(key); }
      for (const [key, r] of counterReaders) if (key.startsWith(`${name}/`)) { r.stop(); counterReaders.delete(key); }
      for (const [key, g] of frameGrabbers) if (key.startsWith(`${name}/`)) { g.stop(); frameGrabbers.delete(key); }
      // A closed connection's sources stop drawing, so that they cost the page nothing.
      for (let i = sources.length - 1; i >= 0; i -= 1) {
        if (sources[i].pc !== name) continue;
        clearInterval(sources[i].timer);
        sources[i].stream.getTracks().forEach((t) => t.stop());
        if (sources[i].close) sources[i].close();
        sources.splice(i, 1);
      }
      for (const [key, c] of channels) if (c.pc === name) channels.delete(key);
      return {};
    },

    // kind "audio" or "video" adds an empty transceiver; source "canvas" or "pattern" sends a canvas track.
    addTransceiver(name, { kind, source, direction, canvas, pattern, oscillator, codecs, sendEncodings } = {}) {
      const pc = needPc(name);
      let t;
      if (source === 'oscillator') {
        const stream = oscillatorSource(name, oscillator);
        t = pc.addTransceiver(stream.getAudioTracks()[0], { direction: direction || 'sendonly', streams: [stream], sendEncodings });
      } else if (source === 'canvas' || source === 'pattern') {
        const stream = source === 'canvas' ? canvasSource(name, canvas) : patternSource(name, pattern);
        t = pc.addTransceiver(stream.getVideoTracks()[0], { direction: direction || 'sendonly', streams: [stream], sendEncodings });
      } else if (kind === 'audio' || kind === 'video') {
        t = pc.addTransceiver(kind, { direction: direction || 'recvonly', sendEncodings });
      } else {
        throw new Error('add_transceiver needs kind "audio" or "video", or source "canvas", "pattern" or "oscillator"');
      }
      if (codecs && codecs.length) {
        const k = t.receiver.track.kind;
        const caps = RTCRtpReceiver.getCapabilities(k).codecs;
        const wanted = codecs.map((c) => c.toLowerCase());
        const chosen = caps.filter((c) => wanted.includes(c.mimeType.toLowerCase()));
        if (!chosen.length) throw new Error(`no codec of ${codecs.join(', ')} for ${k}`);
        const extras = caps.filter((c) => /\/(rtx|red|ulpfec)$/i.test(c.mimeType));
        t.setCodecPreferences([...chosen, ...extras]);
      }
      return { index: pc.getTransceivers().indexOf(t) };
    },

    transceivers(name) {
      return needPc(name).getTransceivers().map((t, index) => ({
        index, mid: t.mid, kind: t.receiver.track.kind, direction: t.direction,
        currentDirection: t.currentDirection, receiverTrack: t.receiver.track.id,
      }));
    },

    createDataChannel(name, label, options = {}) {
      const dc = needPc(name).createDataChannel(label, options);
      return { channel: wireChannel(name, dc) };
    },

    async createOffer(name, options = {}) {
      const offer = await needPc(name).createOffer(options);
      return { type: offer.type, sdp: offer.sdp };
    },
    async createAnswer(name, options = {}) {
      const answer = await needPc(name).createAnswer(options);
      return { type: answer.type, sdp: answer.sdp };
    },
    // Without a description this applies the implicit offer or answer and returns what was applied.
    async setLocalDescription(name, description) {
      const pc = needPc(name);
      await (description ? pc.setLocalDescription(description) : pc.setLocalDescription());
      return { type: pc.localDescription.type, sdp: pc.localDescription.sdp };
    },
    async setRemoteDescription(name, description) {
      const pc = needPc(name);
      await pc.setRemoteDescription(description);
      // Candidates that came before the first remote description, in their order.
      const held = early.get(pc) || [];
      early.delete(pc);
      for (const candidate of held) await pc.addIceCandidate(candidate);
      return {};
    },
    // A trickled candidate may come before the remote description it belongs to (the other side
    // gathers as soon as it has its local one): it is held until that description is applied.
    async addIceCandidate(name, candidate) {
      const pc = needPc(name);
      if (!pc.remoteDescription) {
        if (!early.has(pc)) early.set(pc, []);
        early.get(pc).push(candidate || null);
        return { held: true };
      }
      await pc.addIceCandidate(candidate || null);
      return {};
    },
    state(name) {
      const pc = needPc(name);
      return {
        connection: pc.connectionState, ice: pc.iceConnectionState, signaling: pc.signalingState,
        gathering: pc.iceGatheringState,
        local: pc.localDescription && { type: pc.localDescription.type, sdp: pc.localDescription.sdp },
        remote: pc.remoteDescription && { type: pc.remoteDescription.type, sdp: pc.remoteDescription.sdp },
      };
    },

    send(channelName, { text, base64 } = {}) {
      const dc = needChannel(channelName);
      if (dc.readyState !== 'open') throw new Error(`data channel ${channelName} is ${dc.readyState}`);
      if (typeof text === 'string') dc.send(text);
      else if (typeof base64 === 'string') dc.send(fromBase64(base64));
      else throw new Error('send needs "text" or "base64"');
      return { bufferedAmount: dc.bufferedAmount };
    },
    closeChannel(channelName) {
      needChannel(channelName).close();
      return {};
    },

    async getStats(name, type) {
      const report = await needPc(name).getStats();
      const out = [];
      report.forEach((s) => { if (!type || s.type === type) out.push({ ...s }); });
      return out;
    },

    // The picture of a received video track, drawn on a canvas: its size and either a PNG (base64)
    // or the raw RGBA bytes (base64) of a rectangle. Waits up to `timeoutMs` for a first frame.
    async videoFrame(name, { mid, format = 'png', rect, timeoutMs = 5000 } = {}) {
      const video = await videoFor(name, mid);
      const end = Date.now() + timeoutMs;
      while (!(video.videoWidth > 0 && video.readyState >= 2)) {
        if (Date.now() > end) throw new Error('no video frame received in time');
        await new Promise((r) => setTimeout(r, 50));
      }
      const width = video.videoWidth;
      const height = video.videoHeight;
      const canvas = document.createElement('canvas');
      canvas.width = width;
      canvas.height = height;
      const ctx = canvas.getContext('2d', { willReadFrequently: true });
      ctx.drawImage(video, 0, 0, width, height);
      if (format === 'rgba') {
        const r = rect || { x: 0, y: 0, width, height };
        const data = ctx.getImageData(r.x, r.y, r.width, r.height).data;
        return { width, height, rect: r, base64: toBase64(data.buffer) };
      }
      if (format !== 'png') throw new Error(`unknown picture format ${format}`);
      const url = canvas.toDataURL('image/png');
      return { width, height, png: url.slice(url.indexOf(',') + 1) };
    },

    // This page's performance.now(), so a client can map the page's times onto its own clock.
    clock() {
      return { now: performance.now() };
    },

    // The [counter, time] pairs of the pattern sources sent on this peer connection since the last call.
    patternStamps(name) {
      needPc(name);
      const out = [];
      for (const s of sources) if (s.pc === name) out.push(...s.stamps.splice(0));
      return out;
    },

    // The counters read from a received video since the last call; the first call starts reading.
    readCounters(name, { mid } = {}) {
      const t = videoReceiver(name, mid);
      const key = videoKey(name, t.mid);
      const reader = counterReaders.get(key) || startCounterReader(key, t.receiver.track);
      return reader.readings.splice(0);
    },

    // The frames grabbed from a received video since the last call, at most `max` of them (planes
    // in base64); the first call starts grabbing `count` frames `intervalMs` apart.
    grabFrames(name, { mid, count = 20, intervalMs = 1000, max = 4 } = {}) {
      const t = videoReceiver(name, mid);
      const key = videoKey(name, t.mid);
      const grabber = frameGrabbers.get(key) || startFrameGrabber(key, t.receiver.track, count, intervalMs);
      return grabber.frames.splice(0, max).map(({ planes, ...rest }) => (planes ? { ...rest, base64: toBase64(planes.buffer) } : rest));
    },

    // Shows received video on the page itself, for a visible window.
    showVideo(name, { mid } = {}) {
      return videoFor(name, mid).then((video) => {
        video.style.width = '100%';
        video.style.background = '#000';
        return {};
      });
    },
  };
  window.harness = harness;
})();
