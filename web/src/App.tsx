export function App() {
  return (
    <main>
      <h1>Morvid</h1>
    </main>
  );
}
