/** A QR code of a text: byte mode, the smallest version for the level, black on white, no quiet zone. */

import QRCode from 'qrcode';
import { useEffect, useState } from 'react';
import { logInfo } from '../../lib/log';

export function QrCode({ text, level, size = 160, testId }: { text: string; level: 'L' | 'M'; size?: number; testId?: string }) {
  const [svg, setSvg] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    QRCode.toString([{ data: new TextEncoder().encode(text), mode: 'byte' }], {
      type: 'svg',
      errorCorrectionLevel: level,
      margin: 0,
      color: { dark: '#000000', light: '#FFFFFF' },
    }).then(
      (drawn) => live && setSvg(drawn),
      (err: unknown) => logInfo({ context: 'QrCode', action: 'render-failed', error: String(err) }),
    );
    return () => {
      live = false;
    };
  }, [text, level]);
  return (
    <img
      src={svg ? `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}` : undefined}
      width={size}
      height={size}
      alt=""
      data-testid={testId}
      data-qr-text={text}
      style={{ width: size, height: size }}
    />
  );
}
