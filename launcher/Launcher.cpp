/*
 * Runs one session from start to end: check the bundled files, lay out the user's data folder and
 * profile, sync, get a router answering, start the background work, then block on the browser. A
 * setup step that reports failure prints its reason and ends the launch with 1. ownRouter is the
 * state that spans the session: it stays -1 when a running router was found, and then none is
 * stopped at the end.
 */
#include "launcher/Launcher.h"

#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "launcher/Children.h"
#include "launcher/FileOps.h"
#include "launcher/Http.h"
#include "launcher/Profile.h"
#include "launcher/ProgramPath.h"
#include "launcher/Sync.h"

namespace quillgate {

namespace {

void Say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  // the router and the browser write to the same stream
  std::fflush(stdout);
}

void SayError(const std::string& text, const std::string& error) { Say(text + " " + error); }

// If b is an absolute path, the path operator drops a and yields b alone, so pass relative names.
std::string Join(const std::string& a, const std::string& b) { return (std::filesystem::path(a) / b).string(); }

// Paths are only composed here; RunLauncher tests that they exist before it uses them.
struct Bundle {
  explicit Bundle(const std::string& resources)
      : router(Join(Join(resources, "vantro"), "vantro")),
        browser(Join(resources, "firefox/Firefox.app/Contents/MacOS/firefox")),
        profileTemplate(Join(resources, "profile")) {}
  std::string router, browser, profileTemplate;
};

bool WritableDataDir(std::string& dir, std::string& error) {
  const char* home = std::getenv("HOME");
  // An empty HOME is refused like an unset one, since it would turn the data path into one
  // relative to the current folder.
  if (!home || !*home) {
    error = "la variable HOME no está definida";
    return false;
  }
  dir = Join(Join(home, "Library/Application Support/Brindlewood"), "vantro-data");
  return MakeDirs(dir, error);
}

void StartDetachedHeartbeat(const Settings& settings, const std::string& dataDir) {
  // Never joined, never stopped: it ends with the process.
  auto api = std::make_shared<HttpsWebApi>(settings.apiBase, settings.apiCaFile);
  auto stop = std::make_shared<StopSignal>();
  // The closure holds copies of both shared pointers and of the folder name, so the loop can go on
  // using them after this function has returned. Nothing here keeps a way to signal stop.
  std::thread([api, stop, dataDir, pause = settings.cyclePause] { HeartbeatLoop(*api, dataDir, pause, *stop); })
      .detach();
}

}  // namespace

std::vector<std::string> RouterArguments(const std::string& dataDir) {
  return {"--datadir=" + dataDir,
          "--netid=77",
          "--log=file",
          "--logfile=" + Join(dataDir, "vantro.log"),
          "--loglevel=warn",
          "--notransit",
          "--exploratory.inbound.length=1",
          "--exploratory.outbound.length=1",
          "--httpproxy.enabled=true",
          "--httpproxy.address=127.0.0.1",
          "--httpproxy.port=4444",
          "--httpproxy.inbound.length=1",
          "--httpproxy.outbound.length=1",
          "--socksproxy.enabled=true",
          "--socksproxy.address=127.0.0.1",
          "--socksproxy.port=4447",
          "--http.enabled=true",
          "--http.address=127.0.0.1",
          "--http.port=7070",
          "--reseed.verify=true",
          "--reseed.file=" + Join(dataDir, "vantroseeds.su3")};
}

std::vector<std::string> BrowserArguments(const std::string& profileDir) {
  return {"-profile", profileDir, "-no-remote", CONSOLE_URL};
}

bool VantroReady() {
  HttpOptions options;
  // Plain http has to be allowed explicitly, because the options demand https by default.
  options.httpsOnly = false;
  std::string body, error;
  // Readiness means a status 200 within the time-out; the page and the error text are dropped, as
  // a failed probe is expected while the router starts.
  return HttpGetBytes(CONSOLE_URL, PROBE_TIMEOUT, options, body, error);
}

bool WaitForVantro(int maxProbes, std::chrono::milliseconds pause) {
  // Probes before it sleeps, so a router that is already up costs no pause. With maxProbes 3 and
  // an answer on the third probe, it prints 1/3 and 2/3 and returns true; without one it also
  // prints 3/3 and returns false. Each round can take the probe's time-out plus the pause.
  for (int probes = 0; probes < maxProbes;) {
    if (VantroReady()) return true;
    std::this_thread::sleep_for(pause);
    probes++;
    std::printf("Esperando a que la red vantro levante... (%d/%d)\n", probes, maxProbes);
    std::fflush(stdout);
  }
  return false;
}

int RunLauncher(const Settings& settings) {
  // Done first, while no heartbeat or other background thread has been started from here.
  HttpGlobalInit();
  std::string exeDir = settings.programDir, error;
  // A programDir given in the settings wins; the executable's own folder is looked up only when
  // that is empty.
  if (exeDir.empty() && !ExeDir(exeDir, error)) {
    SayError("Error obteniendo ruta del ejecutable:", error);
    return 1;
  }
  const Bundle bundle(ResourcesDir(exeDir));
  for (const std::string* item : {&bundle.router, &bundle.browser, &bundle.profileTemplate}) {
    if (!PathExists(*item)) {
      Say("Error: no se encontró " + *item);
      Say("Verifica que la instalación esté completa.");
      return 1;
    }
  }

  std::string firstDataDir;
  if (!WritableDataDir(firstDataDir, error)) {
    SayError("Error obteniendo carpeta de datos escribible:", error);
    return 1;
  }
  // The profile is placed beside the data folder, so both hang from the parent of the path just
  // made.
  const std::string appDir = std::filesystem::path(firstDataDir).parent_path().string();
  const std::string dataDir = Join(appDir, "vantro-data"), profileDir = Join(appDir, "profile");
  if (!MakeDirs(dataDir, error)) {
    SayError("Error creando directorio de datos de vantro:", error);
    return 1;
  }
  // The copy comes before PrepareProfile, which is given the user's folder and not the template in
  // the installation.
  if (!CopyDir(bundle.profileTemplate, profileDir, error)) {
    SayError("Error copiando el perfil a una ubicación escribible:", error);
    return 1;
  }
  if (!PrepareProfile(profileDir, error)) {
    SayError("Error preparando el perfil:", error);
    return 1;
  }

  Say("Sincronizando con la red vantro antes de arrancar...");
  {
    // Runs before the router is launched. No result is looked at, so the launch goes on after it
    // even if the sync brought nothing.
    HttpsWebApi api(settings.apiBase, settings.apiCaFile);
    FirstSync(api, SyncFiles(dataDir));
  }

  // Stays -1 for a router that was already running; StopProcess ignores such a pid, so the calls
  // below cannot end someone else's instance.
  pid_t ownRouter = -1;
  if (VantroReady()) {
    Say("vantro ya está corriendo, reutilizando instancia existente.");
  } else {
    Say("Iniciando motor de red vantro...");
    if (!StartProcess(bundle.router, RouterArguments(dataDir), ownRouter, error)) {
      SayError("Error lanzando vantro:", error);
      return 1;
    }
  }

  // A reused router passes through here as well, and normally answers the first probe.
  if (!WaitForVantro(READINESS_PROBES, settings.readinessPause)) {
    Say("La red vantro no respondió a tiempo. Revisa el log en " + dataDir);
    StopProcess(ownRouter, ROUTER_STOP_GRACE);
    return 1;
  }

  // A caller's own hook replaces the detached heartbeat entirely; the two are never both started.
  if (settings.startBackground)
    settings.startBackground(dataDir);
  else
    StartDetachedHeartbeat(settings, dataDir);

  Say("Red vantro lista. Abriendo navegador...");
  // Blocks until the browser ends. A failed start or a bad exit status is printed but does not
  // change the result: the router is still stopped and 0 returned.
  if (!RunProcess(bundle.browser, BrowserArguments(profileDir), EnvironmentWith("MOZ_APP_REMOTINGNAME", REMOTING_NAME),
                  error))
    SayError("Error ejecutando Firefox:", error);

  if (ownRouter > 0) {
    Say("Cerrando motor vantro...");
    StopProcess(ownRouter, ROUTER_STOP_GRACE);
  }
  return 0;
}

}  // namespace quillgate
