"""Corrections of relative gravity readings: solid-earth tide, ocean loading,
atmospheric pressure and sensor height.

Every correction is returned in mGal as the amount to **add** to an observed
reading; times are UTC.
"""
from .tide import solid_tide, read_tsf, read_tide_csv, tide_at
from .ocean import CONSTITUENTS, OceanLoading, read_blq, ocean_loading
from .pressure import (normal_pressure, pressure_correction, read_pressure_tsf, read_pressure_csv,
                       pressure_at)
from .heights import FREE_AIR_GRADIENT, Station, height_correction, reduce_to_height, read_stations

__all__ = ["solid_tide", "read_tsf", "read_tide_csv", "tide_at",
           "CONSTITUENTS", "OceanLoading", "read_blq", "ocean_loading",
           "normal_pressure", "pressure_correction", "read_pressure_tsf", "read_pressure_csv",
           "pressure_at", "FREE_AIR_GRADIENT", "Station", "height_correction", "reduce_to_height",
           "read_stations"]
