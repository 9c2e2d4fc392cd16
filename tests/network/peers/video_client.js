// An independent client of the live video channel (Node's ws): connects to ws://127.0.0.1:<port>/, checks
// the 28-byte little-endian header of every binary message on its own and appends each payload to <file>.
// Reports on stdout, one line each:
//   OPEN, PACKET <frameId> <codec> <width> <height> <payloadSize> <senderTimeMs>,
//   BAD <reason>, TEXT <length>, CLOSE <code> (then it exits), ERROR <message>
// Commands on stdin: close (close frame 1000).
'use strict';
const fs = require('fs');
const readline = require('readline');
const WebSocket = require('ws');

const port = process.argv[2];
const file = process.argv[3];
const say = (line) => process.stdout.write(line + '\n');
fs.writeFileSync(file, Buffer.alloc(0));
const ws = new WebSocket('ws://127.0.0.1:' + port + '/', { perMessageDeflate: false });

ws.on('open', () => say('OPEN'));
ws.on('message', (data, isBinary) => {
  if (!isBinary) {
    say('TEXT ' + data.length);
    return;
  }
  const bytes = Buffer.from(data);
  if (bytes.length < 28) {
    say('BAD short ' + bytes.length);
    return;
  }
  const codec = bytes.readInt32LE(0);
  const frameId = bytes.readInt32LE(4);
  const senderTimeMs = bytes.readBigInt64LE(8);
  const width = bytes.readInt32LE(16);
  const height = bytes.readInt32LE(20);
  const payloadSize = bytes.readInt32LE(24);
  if (bytes.length !== 28 + payloadSize) {
    say('BAD length ' + bytes.length + ' payload ' + payloadSize);
    return;
  }
  fs.appendFileSync(file, bytes.subarray(28));
  say(['PACKET', frameId, codec, width, height, payloadSize, senderTimeMs.toString()].join(' '));
});
// Leaving ends the input too, so that Node exits once stdout is flushed (writes to a pipe are asynchronous).
let commands = null;
ws.on('close', (code) => {
  say('CLOSE ' + code);
  if (commands) commands.close();
  process.stdin.destroy();
});
ws.on('error', (error) => say('ERROR ' + error.message));

commands = readline.createInterface({ input: process.stdin });
commands.on('line', (line) => {
  if (line === 'close') ws.close(1000);
  else say('UNKNOWN ' + line);
});
