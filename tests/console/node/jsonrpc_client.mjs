// An independent JSON-RPC client (npm jayson, locked in package-lock.json)
// against the control interface over HTTPS with the router's self-signed
// certificate. One line per call:
//   REPLY <method> <id type> <the reply as JSON>
//   ERROR <what>
// Usage: node jsonrpc_client.mjs HOST PORT PASSWORD
import jayson from 'jayson';

const [host, port, password] = process.argv.slice(2);
const client = jayson.client.https({ host, port: Number(port), path: '/', rejectUnauthorized: false });

function call(method, params, id) {
  return new Promise((resolve, reject) => {
    client.request(method, params, id, (err, reply) => (err ? reject(err) : resolve(reply)));
  });
}

async function main() {
  const auth = await call('Authenticate', { API: 1, Password: password }, 1);
  console.log(`REPLY Authenticate ${typeof auth.id} ${JSON.stringify(auth)}`);
  const Token = auth.result.Token;
  const calls = [
    ['RouterInfo', { Token, 'i2p.router.uptime': null, 'i2p.router.status': null, 'i2p.router.net.bw.inbound.1s': null }, 'a1'],
    ['ClientServicesInfo', { Token, I2PTunnel: null, HTTPProxy: null, SAM: null, BOB: null }, 7],
    ['NetworkSetting', { Token, 'i2p.router.net.bw.in': '300' }, 'n'],
    ['Nope', { Token }, 9],
  ];
  for (const [method, params, id] of calls) {
    const reply = await call(method, params, id);
    console.log(`REPLY ${method} ${typeof reply.id} ${JSON.stringify(reply)}`);
  }
}

const timer = setTimeout(() => {
  console.log('ERROR no answer within 60 s');
  process.exit(1);
}, 60000);
main().then(
  () => clearTimeout(timer),
  (err) => {
    console.log(`ERROR ${err && err.message ? err.message : err}`);
    process.exit(1);
  },
);
