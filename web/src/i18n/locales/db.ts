// Texts of the clinic database layer: the toast shown when a save is refused by the write block.

export const ar = {
  sync: {
    versionMismatch: {
      writeBlocked: {
        toast: 'تعذّر الحفظ — هذا الجهاز بحاجة إلى تحديث.',
      },
    },
  },
};

export const en = {
  sync: {
    versionMismatch: {
      writeBlocked: {
        toast: "Couldn't save — this device needs updating.",
      },
    },
  },
};
