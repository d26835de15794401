// Compiled (never run) by test/js/package.test.js: connect of kesta/extra.
import { connect, type Kesta } from 'kesta/extra';

const byUrl: Kesta = await connect('redis://user:secret@127.0.0.1:6379/2?protocol=2');
const byObject: Kesta = await connect({ port: 6380, password: 'secret', database: 1, commandTimeout: 500 });
const cluster: Kesta = await connect({ cluster: [['127.0.0.1', 7000]], onEvent: (event) => void event.type });
// @ts-expect-error a cluster and a host at once
await connect({ host: 'h', cluster: [['h', 1]] });
// @ts-expect-error protocol 4
await connect({ protocol: 4 });
void byUrl;
void byObject;
void cluster;
