/**
 * Hub control and failover as the screens and the start-up use them: the hub hook with its
 * refusals, the hosting intent, the host role and the promotion, demotion and incumbent probe.
 */

export { CollisionCheckUnavailableError, LeftClinicError, NoClinicKeyError } from './hubErrors';
export { HUB_PORT, type HubRecord, type HubStatus } from './hubCommands';
export { HostingIntent, wasHosting } from './hostingIntent';
export { deriveHostRole, hostRole, hubHasLanAddress, startHostRoleWatcher, type HostRole } from './hostRole';
export {
  demoteThisDevice,
  discoverWinner,
  LOOPBACK_HUB_URL,
  probeIncumbentForPromote,
  promoteThisDevice,
  type DemoteOptions,
  type DemoteOutcome,
  type IncumbentProbe,
  type IncumbentVerdict,
  type PromoteOutcome,
  type Winner,
} from './failover';
export { useSyncHub, type HubControl, type HubControlState } from './useSyncHub';
