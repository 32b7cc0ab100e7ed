// The choices of a new generation besides its input and quality: the generation policy (the
// trainer's one retry with fewer splats after it ran out of GPU memory, an optional frame-sampling
// rate) and, when the machine offers more than one, the GPU.
import { useEffect, useState } from "react";
import { GenerationPolicy, getGpuSettings, GpuDeviceOption, GpuSelection } from "../../ipc/commands";
import { useI18n } from "../../i18n";
import { withSamplingFps } from "./policy";

export interface GenerationChoices {
  generationPolicy: GenerationPolicy;
  gpuSelection: GpuSelection | null;
}

export const defaultChoices: GenerationChoices = {
  generationPolicy: { version: 7, autoRetryEnabled: true },
  gpuSelection: null,
};

function selectionOf(d: GpuDeviceOption): GpuSelection {
  return { localDeviceId: d.localDeviceId, deviceKind: d.deviceKind, selectionConfidence: d.selectionConfidence };
}

export function GenerationOptions({ value, onChange }: { value: GenerationChoices; onChange: (v: GenerationChoices) => void }) {
  const { t } = useI18n();
  const [devices, setDevices] = useState<GpuDeviceOption[]>([]);
  const [fps, setFps] = useState("");
  useEffect(() => {
    getGpuSettings().then(
      (view) => {
        setDevices(view.inventory.devices);
        if (view.inventory.devices.length > 1) {
          const wanted = view.settings.defaultGpu?.localDeviceId ?? view.inventory.recommendedDeviceId;
          const device = view.inventory.devices.find((d) => d.localDeviceId === wanted) ?? view.inventory.devices[0];
          onChange({ ...value, gpuSelection: selectionOf(device) });
        }
      },
      () => setDevices([]),
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const policy = value.generationPolicy;
  const setPolicy = (p: GenerationPolicy) => onChange({ ...value, generationPolicy: p });
  return (
    <>
      <label className="check">
        <input
          type="checkbox"
          data-testid="generate-auto-retry"
          checked={policy.autoRetryEnabled}
          onChange={(e) => setPolicy({ ...policy, autoRetryEnabled: e.target.checked })}
        />
        {t("generate.autoRetry")}
      </label>
      <p className="muted" data-testid="generate-auto-retry-hint">
        {t("generate.autoRetryHint")}
      </p>
      <label>
        {t("generate.samplingFps")}
        <input
          data-testid="generate-sampling-fps"
          inputMode="decimal"
          value={fps}
          placeholder={t("generate.samplingAuto")}
          onChange={(e) => {
            setFps(e.target.value);
            setPolicy(withSamplingFps(policy, e.target.value));
          }}
        />
      </label>
      {devices.length > 1 && (
        <label>
          {t("settings.gpu")}
          <select
            data-testid="generate-gpu"
            value={value.gpuSelection?.localDeviceId ?? ""}
            onChange={(e) => {
              const device = devices.find((d) => d.localDeviceId === e.target.value);
              onChange({ ...value, gpuSelection: device ? selectionOf(device) : null });
            }}
          >
            {devices.map((d) => (
              <option key={d.localDeviceId} value={d.localDeviceId}>
                {d.name ?? d.localDeviceId}
              </option>
            ))}
          </select>
        </label>
      )}
    </>
  );
}
