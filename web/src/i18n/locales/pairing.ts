/**
 * Texts of device pairing: the join flow (search, manual entry, errors), the host's approval card,
 * the PIN and QR display, the LAN self-test and the repair dialog of the devices tab.
 */

export const latinWords = ['QR', 'IP', 'WiFi', 'Windows', 'Mac', 'Client', 'AP', 'Isolation', 'morvid', 'pair'];

export const ar = {
  discovery: {
    status: {
      searching: 'جارٍ البحث عن أجهزة العيادة…',
      found: 'تم العثور على {{hostName}} — جارٍ الاتصال…',
      foundGeneric: 'تم العثور على جهاز للعيادة — جارٍ الاتصال…',
    },
    failure: {
      heading: 'تعذّر العثور على جهاز العيادة',
      body: 'تأكد من أن الجهاز المضيف يعمل وأن الجهازين متصلان بالشبكة نفسها.',
      retryAction: 'حاول مرة أخرى',
      whyAction: 'لماذا لا أستطيع الاتصال؟',
      manualAction: 'أدخل العنوان يدوياً',
    },
    isolation: {
      heading: 'هذه ليست مشكلة في التطبيق',
      body: 'الجهازان على الشبكة نفسها، لكن الشبكة تمنعهما من رؤية بعضهما. يحدث هذا كثيراً في شبكات الفنادق والمستشفيات والمكاتب.',
      bodyNothingHeard: 'لم تصل أي إشارة من الجهاز المضيف إلى هذا الجهاز. ربما أنت على شبكة مختلفة، أو أن الاكتشاف محجوب.',
      solutionsHeading: 'الحلول المتاحة',
      option1Title: 'موجّه صغير مخصص (موصى به)',
      option1Body: 'اشترِ موجّه سفر صغيراً (نحو 20 دولاراً) ووصّل به جميع أجهزة العيادة. يحل المشكلة نهائياً أياً كانت شبكة المبنى.',
      option2Title: 'مشاركة نقطة اتصال WiFi من الجهاز المضيف (Windows فقط)',
      option2Body: 'على الجهاز المضيف (Windows): افتح الإعدادات ← الشبكة ← نقطة الاتصال المحمولة، وفعّلها، ثم وصّل بها الأجهزة الأخرى.',
      option2MacNote: '(على Mac: هذا الخيار غير متاح بسبب قيود نظام التشغيل — استخدم موجّهاً صغيراً أو أدخل العنوان يدوياً)',
      option3Title: 'عطّل عزل الأجهزة في إعدادات الموجّه',
      option3Body: 'إن كنت تتحكم بالموجّه، فابحث عن إعداد "Client Isolation" أو "AP Isolation" وعطّله.',
      manualFallback: 'أو أدخل عنوان الجهاز المضيف يدوياً (انظر بطاقة "عنوان هذا الجهاز" على الجهاز المضيف)',
    },
  },
  pairing: {
    approve: 'الموافقة على الاقتران',
    'approve.deviceLabel': 'يطلب الاقتران:',
    'approve.deviceIdLabel': 'معرّف الجهاز:',
    'approve.securityWarning': 'أنت على وشك منح هذا الجهاز إمكانية الوصول إلى بيانات العيادة. تأكد من أنك تتعرف على الجهاز قبل الموافقة.',
    'approve.autoDenied': 'انتهت المهلة — رُفض الطلب تلقائياً',
    'approve.failed': 'تعذّرت الموافقة على هذا الجهاز. يرجى المحاولة مرة أخرى.',
    'approve.adminRequired': 'لا يوافق على اقتران جهاز جديد إلا مدير العيادة.',
    deny: 'رفض',
    join: {
      title: 'الانضمام إلى عيادة',
      pasteLink: 'الصق رابط الاقتران (\u2066morvid://pair?…\u2069)',
      orManual: 'أو أدخل التفاصيل يدوياً',
      ip: 'عنوان الجهاز',
      port: 'المنفذ',
      clinicId: 'معرّف العيادة',
      pin: 'رمز الاتصال',
      pinPlaceholder: '000000',
      deviceName: 'اسم هذا الجهاز',
      deviceUnlock: 'كلمة مرور فتح الجهاز',
      deviceUnlockHint: 'تُستخدم لحماية البيانات على هذا الجهاز.',
      connecting: 'جارٍ الاتصال…',
      joinAction: 'انضمام',
    },
    error: {
      unreachable: 'تعذّر الوصول إلى الجهاز — تحقق من العنوان والمنفذ ثم حاول مرة أخرى',
      pinMismatch: 'الرمز غير مطابق — تحقق من الرمز وحاول مرة أخرى',
      denied: 'رُفض الطلب — تواصل مع مدير العيادة أو حاول مرة أخرى',
      timeout: 'انتهت مهلة الطلب — يرجى المحاولة مرة أخرى',
      localKeyUnavailable: 'تعذّر تجهيز هذا الجهاز للاقتران — تواصل مع مدير العيادة أو حاول مرة أخرى',
      clinicIdentityMismatch: 'هذا الجهاز مرتبط بسجل عيادة مختلف عن العيادة التي تحاول الانضمام إليها',
      invalidPort: 'منفذ غير صالح — يجب أن يكون بين 1 و65535',
      clinicIdRequired: 'أدخل معرّف العيادة — تجده على شاشة الاقتران في الجهاز المضيف',
    },
    discovery: {
      idle: 'اختبار اكتشاف الشبكة',
      running: 'جارٍ الاختبار…',
      ok: 'الاكتشاف يعمل · الأجهزة التي عُثر عليها:',
    },
  },
  qrPairing: {
    instructions: 'امسح رمز QR بالجهاز الآخر، أو أدخل الرمز يدوياً',
    pinLabel: 'الرمز',
    pinJustRotated: 'تجدّد الرمز — اقرأ الأرقام الجديدة',
    manualFallback: 'أو اتصل يدوياً باستخدام عنوان IP ومعرّف العيادة أدناه',
    ipAddress: 'عنوان IP',
    copyIpAriaLabel: 'نسخ عنوان IP',
    copyClinicIdAriaLabel: 'نسخ معرّف العيادة',
  },
  hostAddress: {
    title: 'عنوان هذا الجهاز في العيادة',
    subtitle: 'احتفظ بهذا العنوان إذا احتجت إلى الاتصال اليدوي من جهاز آخر.',
    copyAriaLabel: 'نسخ عنوان الجهاز',
    copiedFeedback: 'تم النسخ',
  },
  settings: {
    devices: {
      repair: {
        button: 'إعادة الاتصال / إعادة الاقتران بهذه العيادة',
        dialogTitle: 'إعادة اتصال هذا الجهاز',
        dialogDescription: 'أعد خطوات الاقتران لإعادة اتصال هذا الجهاز بالعيادة. بياناتك على هذا الجهاز آمنة — لن يُحذف شيء.',
        successToast: 'أُعيد اتصال الجهاز',
        mismatchError: 'هذا الجهاز ينتمي بالفعل إلى عيادة مختلفة. حمايةً لبيانات المرضى، رُفضت إعادة الاتصال هنا.',
      },
    },
  },
};

export const en = {
  discovery: {
    status: {
      searching: 'Searching for clinic devices…',
      found: 'Found {{hostName}} — connecting…',
      foundGeneric: 'Found a clinic device — connecting…',
    },
    failure: {
      heading: "Can't find the clinic device",
      body: 'Make sure the host device is on and both devices are on the same network.',
      retryAction: 'Try again',
      whyAction: "Why can't I connect?",
      manualAction: 'Enter address manually',
    },
    isolation: {
      heading: "This isn't a problem with the app",
      body: 'The devices are on the same network, but the network is preventing them from seeing each other. This is common on hotel, hospital, and office WiFi.',
      bodyNothingHeard: 'No signal from the host device reached this device. You may be on a different network, or discovery may be blocked.',
      solutionsHeading: 'Available solutions',
      option1Title: 'Dedicated mini router (recommended)',
      option1Body:
        "Buy a small travel router (about $20) and connect all clinic devices to it. Solves the problem permanently regardless of the building's network.",
      option2Title: 'Share WiFi hotspot from the host device (Windows only)',
      option2Body: 'On the host device (Windows): open Settings → Network → Mobile Hotspot, enable it, and connect other devices to it.',
      option2MacNote: "(On Mac: this option isn't available due to OS limitations — use a mini router or manual address instead)",
      option3Title: 'Disable device isolation in the router settings',
      option3Body: 'If you control the router, look for a "Client Isolation" or "AP Isolation" setting and turn it off.',
      manualFallback: 'Or enter the host device\'s address manually (see the "This device\'s address" card on the host)',
    },
  },
  pairing: {
    approve: 'Approve pairing',
    'approve.deviceLabel': 'Requesting to pair:',
    'approve.deviceIdLabel': 'Device ID:',
    'approve.securityWarning':
      'You are about to grant this device access to clinic data. Make sure you recognise the device before approving.',
    'approve.autoDenied': 'Timed out — request was automatically denied',
    'approve.failed': "Couldn't approve this device. Please try again.",
    'approve.adminRequired': 'Only a clinic administrator can approve a new device.',
    deny: 'Deny',
    join: {
      title: 'Join a clinic',
      pasteLink: 'Paste pairing link (morvid://pair?…)',
      orManual: 'Or enter details manually',
      ip: 'Device address',
      port: 'Port',
      clinicId: 'Clinic ID',
      pin: 'Connection PIN',
      pinPlaceholder: '000000',
      deviceName: "This device's name",
      deviceUnlock: 'Device unlock password',
      deviceUnlockHint: 'Used to protect data on this device.',
      connecting: 'Connecting…',
      joinAction: 'Join',
    },
    error: {
      unreachable: "Couldn't reach device — check the address and port, then try again",
      pinMismatch: "Code didn't match — check the PIN and try again",
      denied: 'Request was denied — contact your clinic admin or try again',
      timeout: 'Request timed out — please try again',
      localKeyUnavailable: "This device couldn't get ready to pair — contact your clinic admin or try again",
      clinicIdentityMismatch: 'This device belongs to a different clinic record than the one it is trying to join',
      invalidPort: 'Invalid port — must be between 1 and 65535',
      clinicIdRequired: "Enter the clinic ID — you'll find it on the host device's pairing screen",
    },
    discovery: {
      idle: 'Test LAN Discovery',
      running: 'Running…',
      ok: 'Discovery working · Devices found:',
    },
  },
  qrPairing: {
    instructions: 'Scan this QR code with the other device, or enter the code manually',
    pinLabel: 'Code',
    pinJustRotated: 'Code refreshed — read the new digits',
    manualFallback: 'Or connect manually using the IP address and clinic ID below',
    ipAddress: 'IP Address',
    copyIpAriaLabel: 'Copy IP address',
    copyClinicIdAriaLabel: 'Copy clinic ID',
  },
  hostAddress: {
    title: "This device's clinic address",
    subtitle: 'Keep this address if you need to connect manually from another device.',
    copyAriaLabel: 'Copy device address',
    copiedFeedback: 'Copied',
  },
  settings: {
    devices: {
      repair: {
        button: 'Reconnect / re-pair to this clinic',
        dialogTitle: 'Reconnect this device',
        dialogDescription:
          'Run the pairing steps again to reconnect this device to the clinic. Your data on this device is safe — nothing will be erased.',
        successToast: 'Device reconnected',
        mismatchError: 'This device already belongs to a different clinic. To protect patient data, reconnecting here has been refused.',
      },
    },
  },
};
