// The process-wide registry of sentence-embedding models behind the flat interface's handles.
#pragma once

#include "larkspur-embeddings/sentence_embedding_model.h"
#include "larkspur-utils/handle_registry.h"

namespace larkspur {

class EmbeddingRegistry : public HandleRegistry<SentenceEmbeddingModel> {
 public:
  EmbeddingRegistry() : HandleRegistry("embedding model") {}
};

// The one registry of the process; it lives until the process ends.
inline EmbeddingRegistry& embedding_registry() {
  static EmbeddingRegistry* const registry = new EmbeddingRegistry();
  return *registry;
}

}  // namespace larkspur
