#include "record_backend.h"

std::unique_ptr<RecordBackend> MakePostgresBackend()
{
    return nullptr;
}
