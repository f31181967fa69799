#!/usr/bin/env node
'use strict';
// The local room service. Prints
//   ROOM_SERVICE_READY url=ws://127.0.0.1:<port> control=http://127.0.0.1:<port>
// on standard output once it serves; logs go to standard error. Ends on SIGTERM or SIGINT (and
// when standard input closes, with --exit-with-stdin).
const { loadProtocol, DEFAULT_PROTO } = require('../lib/proto');
const { MediaPeer } = require('../lib/media-peer');
const { RoomService } = require('../lib/service');
const { startControl } = require('../lib/control');
const { startViewer } = require('../lib/viewer');
const { parseArgs, port, readSecret } = require('../lib/cli');

const USAGE = `usage: room-service.js [--port N] [--control-port N] [--secret-file FILE] [--proto FILE]
                       [--viewer FOLDER] [--headed] [--exit-with-stdin] [--quiet]
The token secret comes from --secret-file or ROOM_SERVICE_SECRET (at least 32 bytes).`;

async function main() {
  const args = parseArgs(process.argv.slice(2), {
    port: 'value', 'control-port': 'value', 'secret-file': 'value', proto: 'value', viewer: 'value',
    headed: 'flag', 'exit-with-stdin': 'flag', quiet: 'flag', help: 'flag',
  });
  if (args.help) { process.stdout.write(`${USAGE}\n`); return; }
  const secret = readSecret(args);
  if (args.headed && !process.env.DISPLAY) throw new Error('--headed needs a display (DISPLAY is not set)');
  const log = args.quiet ? () => {} : (line) => process.stderr.write(`room-service: ${line}\n`);
  const protocol = await loadProtocol(args.proto || DEFAULT_PROTO);
  const media = new MediaPeer({
    headless: !args.headed,
    log,
    onBrowserClosed: () => {
      process.stderr.write('room-service: the media peer\'s browser went away\n');
      process.exit(1);
    },
  });
  await media.start();
  const service = new RoomService({ secret, protocol, mediaPeer: media, log });
  const signalPort = await service.listen(port(args.port, 'port'));
  const control = await startControl(service, port(args['control-port'], 'control-port'));
  const viewer = args.viewer ? startViewer(service, args.viewer) : null;
  if (viewer) log(`viewer: writing ${viewer.target} every second`);
  process.stdout.write(`ROOM_SERVICE_READY url=ws://127.0.0.1:${signalPort} control=http://127.0.0.1:${control.address().port}\n`);

  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    if (viewer) viewer.stop();
    control.close();
    await service.close();
    await media.close();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  if (args['exit-with-stdin']) {
    process.stdin.on('end', stop);
    process.stdin.resume();
  }
}

main().catch((e) => {
  process.stderr.write(`room-service: ${e.message}\n`);
  process.exit(2);
});
