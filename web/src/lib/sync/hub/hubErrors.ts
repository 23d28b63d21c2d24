/** The hub start's refusals that callers tell apart, each with its fixed message. */

export class NoClinicKeyError extends Error {
  constructor() {
    super('no-clinic-key');
    this.name = 'NoClinicKeyError';
  }
}

export class LeftClinicError extends Error {
  constructor() {
    super('left-clinic');
    this.name = 'LeftClinicError';
  }
}

/** check_hub_collision itself failed: never read as "no other hub". */
export class CollisionCheckUnavailableError extends Error {
  constructor(cause: unknown) {
    super('Could not determine whether another device is hosting', { cause });
    this.name = 'CollisionCheckUnavailableError';
  }
}
