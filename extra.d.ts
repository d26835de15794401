// Type declarations for `kesta/extra`: what Redis offers beyond the typed
// methods of `kesta`, as functions that take a Kesta object first.

import type { Kesta, KestaError, Server } from './index';

export type { Kesta, KestaError, Server };
