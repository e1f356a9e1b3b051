# API firewall: service control, OpenAPI schema processing and the
# application generator.
#
# The daemon relies on the order in which the import binds the module's
# names: the standard modules, jsonref, the core functions (each its own
# import, so a missing name fails at its place), the method list, then the
# functions start_kaf, create_kaf, api_generator, oa_k2lower, oa_migration,
# oa_schema_processing, oa_schemas_processing. Helpers are cdef so they add
# no names of their own.
import hashlib
import json
import jsonref
import os
import re
import shutil
from copy import deepcopy
from core import b64d
from core import get_md5
from core import idna_vhost_list_normalization
from core import log_processing
from core import system_service_cmd

oa_methods = ["get", "put", "post", "delete", "options", "head", "patch",
              "trace"]

include "_service.pxi"
include "_generator.pxi"
include "_schemas.pxi"
