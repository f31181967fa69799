'use strict';
// Argument reading shared by the service's command-line tools.
const fs = require('node:fs');

// Reads "--name value" pairs and "--flag" switches; `known` maps names to 'value' or 'flag'.
function parseArgs(argv, known) {
  const out = {};
  for (let i = 0; i < argv.length; i++) {
    const m = /^--([a-z-]+)$/.exec(argv[i]);
    const kind = m && known[m[1]];
    if (!kind) throw new Error(`unknown argument ${argv[i]} (known: ${Object.keys(known).map((k) => `--${k}`).join(', ')})`);
    if (kind === 'flag') out[m[1]] = true;
    else {
      if (i + 1 >= argv.length) throw new Error(`--${m[1]} needs a value`);
      out[m[1]] = argv[++i];
    }
  }
  return out;
}

function port(text, name) {
  if (text === undefined) return 0;
  const n = Number(text);
  if (!Number.isInteger(n) || n < 0 || n > 65535) throw new Error(`--${name} needs a port number 0..65535`);
  return n;
}

// The token secret: from --secret-file, else the environment variable ROOM_SERVICE_SECRET. There
// is no built-in one; whoever starts the service makes one per run.
function readSecret(args) {
  let secret;
  if (args['secret-file']) secret = fs.readFileSync(args['secret-file'], 'utf8').trim();
  else secret = process.env.ROOM_SERVICE_SECRET;
  if (!secret) throw new Error('no token secret: give --secret-file FILE or set ROOM_SERVICE_SECRET');
  return secret;
}

module.exports = { parseArgs, port, readSecret };
