// The settings the window changes: the planner switch, the projects root and the GPU; a damaged
// settings file that was kept aside is named here.
import { useEffect, useState } from "react";
import {
  getGpuSettings,
  getProjectOverview,
  HardwareSettingsView,
  setGpuSettings,
  setPlannerEnabled,
  setProjectsRoot,
} from "../../ipc/commands";
import { errorText } from "../../ipc/errors";
import { useI18n } from "../../i18n";

export function Settings() {
  const { t, native } = useI18n();
  const [planner, setPlanner] = useState<boolean | null>(null);
  const [root, setRoot] = useState("");
  const [saved, setSaved] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [damaged, setDamaged] = useState<string | null>(null);
  const [gpu, setGpu] = useState<HardwareSettingsView | null>(null);
  // Both reads answered (or failed): the screen has its final layout.
  const [loaded, setLoaded] = useState({ overview: false, gpu: false });
  useEffect(() => {
    getProjectOverview()
      .then(
        (o) => {
          setPlanner(o.plannerEnabled);
          setRoot(o.projectsRoot);
          setDamaged(o.settingsSetAside ?? null);
        },
        (e) => setError(errorText(e)),
      )
      .finally(() => setLoaded((l) => ({ ...l, overview: true })));
    getGpuSettings()
      .then(setGpu, (e) => setError(errorText(e)))
      .finally(() => setLoaded((l) => ({ ...l, gpu: true })));
  }, []);
  const saveGpu = (settings: HardwareSettingsView["settings"]) =>
    setGpuSettings(settings).then(
      (view) => {
        setGpu(view);
        setSaved(t("settings.saved"));
        setError(null);
      },
      (e) => {
        setSaved(null);
        setError(errorText(e));
      },
    );
  const devices = gpu?.inventory.devices ?? [];
  const chosen = gpu?.settings.defaultGpu?.localDeviceId ?? "";
  const save = (p: Promise<{ projectsRoot: string; plannerEnabled: boolean }>) =>
    p.then(
      (s) => {
        setPlanner(s.plannerEnabled);
        setRoot(s.projectsRoot);
        setSaved(t("settings.saved"));
        setError(null);
      },
      (e) => {
        setSaved(null);
        setError(errorText(e));
      },
    );
  return (
    <section className="screen" data-testid="settings" data-ready={String(loaded.overview && loaded.gpu)}>
      <header className="screen-header">
        <h1>{t("settings.title")}</h1>
      </header>
      {damaged && (
        <div className="error" role="alert" data-testid="settings-damaged">
          {t("settings.damaged")}
          <span className="path">{damaged}</span>
        </div>
      )}
      <div className="card form">
        <label className="check">
          <input
            type="checkbox"
            data-testid="settings-planner"
            checked={planner ?? false}
            disabled={planner === null}
            onChange={(e) => save(setPlannerEnabled(e.target.checked))}
          />
          {t("settings.planner")}
        </label>
        <label>
          {t("settings.projectsRoot")}
          <div className="row">
            <input data-testid="settings-root" value={root} onChange={(e) => setRoot(e.target.value)} />
            <button data-testid="settings-root-save" onClick={() => save(setProjectsRoot(root))}>
              {t("settings.save")}
            </button>
          </div>
        </label>
        <fieldset data-testid="settings-gpu">
          <legend>{t("settings.gpu")}</legend>
          {gpu && devices.length === 0 && <p className="muted">{t("settings.gpuEmpty")}</p>}
          {gpu && devices.length > 0 && (
            <>
              <label>
                {t("settings.gpuDefault")}
                <select
                  data-testid="settings-gpu-default"
                  value={chosen}
                  onChange={(e) => {
                    const device = devices.find((d) => d.localDeviceId === e.target.value);
                    saveGpu({
                      askOnMultipleGpus: gpu.settings.askOnMultipleGpus || !device,
                      defaultGpu: device
                        ? { localDeviceId: device.localDeviceId, deviceKind: device.deviceKind, selectionConfidence: device.selectionConfidence }
                        : undefined,
                    });
                  }}
                >
                  <option value="">{t("settings.gpuNone")}</option>
                  {devices.map((d) => (
                    <option key={d.localDeviceId} value={d.localDeviceId}>
                      {d.name ?? d.localDeviceId}
                    </option>
                  ))}
                </select>
              </label>
              <label className="check">
                <input
                  type="checkbox"
                  data-testid="settings-gpu-ask"
                  checked={gpu.settings.askOnMultipleGpus}
                  disabled={!gpu.settings.defaultGpu}
                  onChange={(e) => saveGpu({ ...gpu.settings, askOnMultipleGpus: e.target.checked })}
                />
                {t("settings.gpuAsk")}
              </label>
            </>
          )}
        </fieldset>
        {saved && <p className="muted" data-testid="settings-saved">{saved}</p>}
        {error && (
          <p className="error" role="alert" data-testid="settings-error">
            {native(error)} {t("settings.failedNext")}
          </p>
        )}
      </div>
    </section>
  );
}
