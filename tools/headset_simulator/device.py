"""What the headset does with a command: its settings, and the answers it gives.

Zero-valued settings in a command mean "keep the current one" (proto3 cannot tell a zero
from an absent scalar, and the client's calibration commands send a config holding only a
sensor type). Every answer echoes the command's msg_id.
"""

from __future__ import annotations

import dataclasses

from . import afe
from .schema import pb

# IMU coefficients reported when a config has not set them.
DEFAULT_ACC_COEFFICIENT = 0.061
DEFAULT_GYRO_COEFFICIENT = 8.75
DEFAULT_MAG_COEFFICIENT = 0.15
RAW_DATA, CALIBRATED_DATA = 1, 2
MODE_NORMAL, MODE_LEAD_OFF = 1, 2
WIFI_CONN_SUCCESS = 3


@dataclasses.dataclass
class Outcome:
    """Effects of one command: answers to send and stream switches (True start, False stop)."""
    replies: list = dataclasses.field(default_factory=list)
    eeg_enable: bool | None = None
    imu_enable: bool | None = None
    eeg_changed: bool = False
    imu_rate_changed: bool = False


class HeadsetState:
    """Settings of one headset, shared by its connections. Used on the simulator's loop only."""

    def __init__(self, *, eeg_rate_code: int, eeg_gain_code: int, eeg_source_code: int,
                 imu_rate_code: int, battery_level: int, model: str, sn: str, mac: bytes,
                 hw_version: str, fw_version: str) -> None:
        self.eeg_config = pb.EegConfig(freq=eeg_rate_code, gain=eeg_gain_code, source=eeg_source_code)
        self.lead_off = pb.EegLeadOffConfig()
        self.eeg_mode = MODE_NORMAL
        self.imu_config = pb.ImuConfig(freq=imu_rate_code, acc_type=RAW_DATA, gyro_type=RAW_DATA,
                                       mag_type=RAW_DATA, acc_coefficient=DEFAULT_ACC_COEFFICIENT,
                                       gyro_coefficient=DEFAULT_GYRO_COEFFICIENT,
                                       mag_coefficient=DEFAULT_MAG_COEFFICIENT)
        self.battery_level = battery_level
        self.device_info = pb.DeviceInfo(model=model, sn=sn, mac=mac, hw_version=hw_version,
                                         fw_version=fw_version)
        self.wifi_config = pb.WiFiConfig()
        self.wifi_status = WIFI_CONN_SUCCESS

    # -- what the EEG stream runs with ------------------------------------------------

    @property
    def eeg_rate_hz(self) -> int:
        return afe.RATE_BY_CODE.get(self.eeg_config.freq, 250)

    def stream_settings(self) -> dict:
        """Rate, gain and content of the EEG stream in the current mode."""
        if self.eeg_mode == MODE_LEAD_OFF:
            freq = self.lead_off.freq or self.eeg_config.freq
            gain = self.lead_off.gain or 1
            return {"freq_code": freq, "fs": afe.RATE_BY_CODE.get(freq, 250), "gain_code": gain,
                    "source_code": self.eeg_config.source,
                    "leadoff": (self.lead_off.chip, self.lead_off.ac_freq, self.lead_off.current),
                    "lead_off_chip": self.lead_off.chip}
        return {"freq_code": self.eeg_config.freq, "fs": self.eeg_rate_hz,
                "gain_code": self.eeg_config.gain, "source_code": self.eeg_config.source,
                "leadoff": None, "lead_off_chip": 0}

    @property
    def imu_rate_hz(self) -> int:
        return afe.IMU_RATE_BY_CODE.get(self.imu_config.freq, 50)

    # -- commands ---------------------------------------------------------------------

    def apply(self, kind: str, msg) -> Outcome:
        out = Outcome()
        if kind == "AppMain":
            self._apply_app_main(msg, out)
        elif kind == "AppBle":
            self._apply_app_ble(msg, out)
        return out

    def _apply_app_main(self, msg, out: Outcome) -> None:
        if msg.HasField("eeg"):
            self._apply_eeg(msg.msg_id, msg.eeg, out)
        if msg.HasField("imu"):
            self._apply_imu(msg.msg_id, msg.imu, out)
        if msg.HasField("device_info_req") and msg.device_info_req.value:
            reply = pb.MainApp(msg_id=msg.msg_id)
            reply.device_info.CopyFrom(self.device_info)
            out.replies.append(reply)
        if msg.HasField("hw_info_req") and msg.hw_info_req.value:
            reply = pb.MainApp(msg_id=msg.msg_id)
            reply.hw_info.bat_level = self.battery_level
            out.replies.append(reply)

    def _apply_eeg(self, msg_id: int, req, out: Outcome) -> None:
        if req.HasField("config"):
            for name in ("freq", "gain", "source"):
                value = getattr(req.config, name)
                if value:
                    setattr(self.eeg_config, name, value)
            out.eeg_changed = True
            reply = pb.MainApp(msg_id=msg_id)
            reply.eeg.config.CopyFrom(self.eeg_config)
            out.replies.append(reply)
        if req.HasField("lead_off"):
            self.lead_off.CopyFrom(req.lead_off)
            out.eeg_changed = True
        if req.mode:
            out.eeg_changed |= req.mode != self.eeg_mode
            self.eeg_mode = req.mode
        if req.HasField("enable"):
            out.eeg_enable = req.enable.value
        asked = [name for name in ("config_req", "lead_off_req", "mode_req")
                 if req.HasField(name) and getattr(req, name).value]
        if asked:
            reply = pb.MainApp(msg_id=msg_id)
            if "config_req" in asked:
                reply.eeg.config.CopyFrom(self.eeg_config)
            if "lead_off_req" in asked:
                reply.eeg.lead_off.CopyFrom(self.lead_off)
            if "mode_req" in asked:
                reply.eeg.mode = self.eeg_mode
            out.replies.append(reply)

    def _apply_imu(self, msg_id: int, req, out: Outcome) -> None:
        if req.HasField("config"):
            new = req.config
            if new.freq and new.freq != self.imu_config.freq:
                out.imu_rate_changed = True
            for name in ("freq", "acc_type", "gyro_type", "mag_type",
                         "acc_coefficient", "gyro_coefficient", "mag_coefficient"):
                value = getattr(new, name)
                if value:
                    setattr(self.imu_config, name, value)
            if new.HasField("correction"):
                # A vector sent replaces the stored one whole: zero components are absent on
                # the wire, so merging would keep stale values.
                for name in ("acc", "gyro", "mag_hard_iron", "mag_soft_iron_a",
                             "mag_soft_iron_b", "mag_soft_iron_c"):
                    if new.correction.HasField(name):
                        getattr(self.imu_config.correction, name).CopyFrom(getattr(new.correction, name))
            reply = pb.MainApp(msg_id=msg_id)
            reply.imu.config.CopyFrom(self.imu_config)
            out.replies.append(reply)
        if req.HasField("enable"):
            out.imu_enable = req.enable.value
        if req.HasField("config_req") and req.config_req.value:
            reply = pb.MainApp(msg_id=msg_id)
            reply.imu.config.CopyFrom(self.imu_config)
            out.replies.append(reply)

    def _apply_app_ble(self, msg, out: Outcome) -> None:
        if msg.HasField("device_info"):
            info = msg.device_info
            self.device_info.model = info.model
            self.device_info.sn = info.sn
            if info.mac:
                self.device_info.mac = info.mac
            reply = pb.BleApp(msg_id=msg.msg_id)
            reply.device_info.CopyFrom(self.device_info)
            out.replies.append(reply)
        if msg.HasField("wifi_config"):
            self.wifi_config.CopyFrom(msg.wifi_config)
            reply = pb.BleApp(msg_id=msg.msg_id)
            reply.wifi_config.CopyFrom(self.wifi_config)
            out.replies.append(reply)
        if msg.HasField("device_info_req") and msg.device_info_req.value:
            reply = pb.BleApp(msg_id=msg.msg_id)
            reply.device_info.CopyFrom(self.device_info)
            out.replies.append(reply)
        if msg.HasField("wifi_config_req") and msg.wifi_config_req.value:
            reply = pb.BleApp(msg_id=msg.msg_id)
            reply.wifi_config.CopyFrom(self.wifi_config)
            out.replies.append(reply)
        if msg.HasField("wifi_status_req") and msg.wifi_status_req.value:
            out.replies.append(pb.BleApp(msg_id=msg.msg_id, wifi_status=self.wifi_status))

    # -- IMU output -------------------------------------------------------------------

    def imu_data(self, timestamp: int, raw: dict, present: dict) -> "pb.ImuData":
        """One IMU sample as the headset reports it: raw or corrected per sensor type."""
        cfg = self.imu_config
        corr = cfg.correction
        data = pb.ImuData(timestamp=timestamp & 0xFFFFFFFF, freq=cfg.freq,
                          acc_coefficient=cfg.acc_coefficient, gyro_coefficient=cfg.gyro_coefficient,
                          mag_coefficient=cfg.mag_coefficient)
        for name, sensor_type, field in (("accel", cfg.acc_type, "accel"), ("gyro", cfg.gyro_type, "gyro"),
                                         ("mag", cfg.mag_type, "mag")):
            if not present.get(name, True):
                continue
            x, y, z = raw[name]
            if sensor_type == CALIBRATED_DATA:
                if name == "accel":
                    x, y, z = x - corr.acc.x, y - corr.acc.y, z - corr.acc.z
                elif name == "gyro":
                    x, y, z = x - corr.gyro.x, y - corr.gyro.y, z - corr.gyro.z
                else:
                    h = corr.mag_hard_iron
                    v = (x - h.x, y - h.y, z - h.z)
                    rows = (corr.mag_soft_iron_a, corr.mag_soft_iron_b, corr.mag_soft_iron_c)
                    if any(corr.HasField(f) for f in ("mag_soft_iron_a", "mag_soft_iron_b", "mag_soft_iron_c")):
                        v = tuple(r.x * v[0] + r.y * v[1] + r.z * v[2] for r in rows)
                    x, y, z = v
            value = getattr(data, field)
            value.SetInParent()
            value.cord_x, value.cord_y, value.cord_z = x, y, z
            value.type = sensor_type
        return data
