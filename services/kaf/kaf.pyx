# API firewall: service control, OpenAPI schema processing and the
# application generator.
include "_schemas.pxi"
include "_service.pxi"
include "_generator.pxi"
