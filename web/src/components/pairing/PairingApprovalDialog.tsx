/**
 * The host's approval dialog for a device that asks to join (its card arrives with pairing; until
 * then it renders nothing). Open while request is not null; calls onDismiss when the card finishes.
 */

export interface PairingRequest {
  session_id: string;
  device_name: string;
  device_id: string;
}

export interface PairingApprovalDialogProps {
  request: PairingRequest | null;
  onDismiss: () => void;
}

export function PairingApprovalDialog(_props: PairingApprovalDialogProps): null {
  return null;
}
