/**
 * The outer boundary's full-screen alert. It does not use the translations (they may be what
 * failed): both languages stand together, and the one way out is a reload.
 */

export function CrashScreen() {
  return (
    <div
      role="alert"
      data-testid="crash-screen"
      className="fixed inset-0 flex items-center justify-center bg-background p-8 text-center"
    >
      <div className="flex max-w-md flex-col items-center gap-4">
        <h1 className="text-2xl font-bold">
          <span lang="ar" dir="rtl" className="block">
            حدث خطأ غير متوقع
          </span>
          <span lang="en" dir="ltr" className="block text-lg font-medium text-muted-foreground">
            Something went wrong
          </span>
        </h1>
        <p>
          <span lang="ar" dir="rtl" className="block">
            يُرجى إعادة تحميل التطبيق للمتابعة.
          </span>
          <span lang="en" dir="ltr" className="block text-muted-foreground">
            Please reload the app to continue.
          </span>
        </p>
        <button
          type="button"
          className="rounded-md bg-primary px-4 py-2 font-medium text-primary-foreground"
          onClick={() => window.location.reload()}
        >
          إعادة تحميل / Reload
        </button>
      </div>
    </div>
  );
}
