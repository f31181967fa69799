// Writes url_parse.tsv and url_setters.tsv from Node's URL class. Run once with `node make_url_tables.js`
// in this folder; the tables are committed and read by the URL tests.
'use strict';
const fs = require('fs');

const esc = (s) => s.replace(/\\/g, '\\\\').replace(/\t/g, '\\t').replace(/\n/g, '\\n').replace(/\r/g, '\\r');

const inputs = [
  'wss://example.com/rtc', 'wss://example.com:443/rtc', 'ws://example.com:80', 'ws://example.com:81/',
  'https://Example.COM/A/b?X=1#Frag', 'http://h:8080', 'https://h:0/', 'https://h:65535', 'https://h:65536',
  'https://h:12a', 'https://h:/p', 'https://user:pass@host/p', 'https://user:@host', 'https://:pass@host',
  'https://user@host', 'https://us er:p@ss@host/', 'https://a@b@c/', 'https://@host', 'https://user:pass@',
  'https://[::1]/', 'https://[::1]:8443/x', 'https://[2001:db8::1]', 'https://[2001:DB8:0:0:1:0:0:1]/',
  'https://[::ffff:192.168.0.1]/', 'https://[1:2:3:4:5:6:7:8]', 'https://[1:2:3:4:5:6:7:8:9]', 'https://[::1',
  'https://[zz::1]/', 'https://[0:0:0:0:0:0:0:0]/', 'https://[1::]/', 'https://[1:0:0:2:0:0:0:3]/',
  'http://127.0.0.1:7880', 'http://0x7f.1/', 'http://017.0.0.1/', 'http://2130706433/', 'http://1.2.3.4.5/',
  'http://256.0.0.1/', 'http://1.2.3.256/', 'http://1.2.65535/', 'http://1.2.3.4./', 'http://foo.1/',
  'http://example.com./', 'https:example.com/x', 'https:/example.com', 'https:\\\\example.com\\a\\b',
  'https://example.com/a/./b/../c', 'https://example.com/a/%2e/b/%2E%2e/c', 'https://example.com/..',
  'https://example.com/a/..', 'https://example.com/a/.', 'https://example.com/a b/"c"/<d>/`e`/{f}',
  'https://example.com/?a b&c="d"&e=\'f\'', 'https://example.com/#a b`c"', 'https://example.com?',
  'https://example.com#', 'https://example.com/?q#f?g#h', '  https://example.com/  ', 'ht\ttps://exa\nmple.com/',
  'https://ex%41mple.com/', 'https://ex%2fmple.com/', 'https://exa mple.com/', 'https://exa<mple.com/',
  'https://example.com/p%zz', 'https://example.com/caf\u00e9', 'HTTPS://EXAMPLE.COM', 'WSS://Host:443/RTC',
  'localhost:3128', '127.0.0.1:3128', 'example.com', '/relative', '', 'http://', 'https://', 'ws://',
  'mailto:someone@example.com', 'foo:bar baz', 'foo://host/path', 'foo://Host:99/p?q#f', 'foo:/path/../x',
  'foo://', 'foo:///x', 'data:text/plain,hi', 'javascript:alert(1)', 'foo://ho st/', 'foo://h%41/',
  'http://user:pass@proxy.example:3128', 'http://proxy:3128/some/path?x', 'https://proxy', 'socks5://p:1080',
  'wss://project.example.cloud/rtc?access_token=abc&auto_subscribe=1', 'http://a:b:c@host/',
  'http://host:80/', 'https://host:443/', 'ftp://host:21/', 'ftp://host:22/', 'ws://[::1]:80/',
];

let parse = '';
for (const input of inputs) {
  let row;
  try {
    const u = new URL(input);
    row = ['ok', u.href, u.protocol, u.username, u.password, u.hostname, u.port, u.pathname, u.search, u.hash];
  } catch (e) {
    row = ['invalid'];
  }
  parse += [esc(input), ...row.map(esc)].join('\t') + '\n';
}
fs.writeFileSync('url_parse.tsv', parse);

const setters = [
  ['wss://h/rtc', 'protocol', 'https'], ['https://h:443/x', 'protocol', 'http'], ['https://h:80/x', 'protocol', 'http'],
  ['http://h/', 'protocol', 'ws'], ['ws://h/', 'protocol', 'foo'], ['foo://h/', 'protocol', 'https'],
  ['https://h/', 'protocol', 'wss:'], ['https://h/', 'protocol', '1ab'], ['foo://h/', 'protocol', 'bar'],
  ['https://h/a', 'pathname', '/rtc'], ['https://h/a', 'pathname', 'rtc/v1'], ['https://h/a', 'pathname', ''],
  ['https://h/a', 'pathname', '/a b/../c'], ['mailto:x', 'pathname', '/y'],
  ['https://h/', 'search', 'a=1&b=2'], ['https://h/?x', 'search', ''], ['https://h/', 'search', '?q=a b'],
  ['https://h/', 'hash', 'frag'], ['https://h/#x', 'hash', ''], ['https://h/', 'username', 'u s'],
  ['https://u@h/', 'password', 'p@ss'], ['https://u:p@h/', 'username', ''], ['https://u:p@h/', 'password', ''],
  ['https://h/', 'port', '8443'], ['https://h:8443/', 'port', '443'],
];
let st = '';
for (const [input, name, value] of setters) {
  const u = new URL(input);
  u[name] = value;
  st += [input, name, value, u.href].map(esc).join('\t') + '\n';
}
fs.writeFileSync('url_setters.tsv', st);
