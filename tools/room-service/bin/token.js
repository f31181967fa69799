#!/usr/bin/env node
'use strict';
// Prints an access token for the local room service, signed with the service's secret:
//   token.js --room NAME --identity ID [--name TEXT] [--ttl SECONDS] [--secret-file FILE]
//   token.js --generate-secret        prints a fresh random secret
const jwt = require('../lib/jwt');
const { parseArgs, readSecret } = require('../lib/cli');

try {
  const args = parseArgs(process.argv.slice(2), {
    room: 'value', identity: 'value', name: 'value', ttl: 'value', 'secret-file': 'value', 'generate-secret': 'flag',
  });
  if (args['generate-secret']) {
    process.stdout.write(`${jwt.generateSecret()}\n`);
  } else {
    const ttlSeconds = args.ttl === undefined ? 3600 : Number(args.ttl);
    if (!Number.isInteger(ttlSeconds) || ttlSeconds <= 0) throw new Error('--ttl needs a positive number of seconds');
    const token = jwt.sign(readSecret(args), { room: args.room, identity: args.identity, name: args.name || '', ttlSeconds });
    process.stdout.write(`${token}\n`);
  }
} catch (e) {
  process.stderr.write(`token: ${e.message}\n`);
  process.exit(2);
}
