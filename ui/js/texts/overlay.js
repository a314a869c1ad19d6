// Texts of the recording overlay's notices.
export const en = {
  'ov.commandDisabled': 'Command mode is turned off',
  'ov.commandNotConfigured': 'Command mode has no model yet',
  'ov.llmConnectDisabled': 'Prompt modes are turned off',
  'ov.llmModeNotConfigured': 'Prompt mode {n} is not set up',
  'ov.noticeHint.enable': 'Turn it on in Quorril → Language models',
  'ov.noticeHint.setup': 'Set it up in Quorril → Language models',
};

export const fr = {
  'ov.commandDisabled': 'Le mode commande est désactivé',
  'ov.commandNotConfigured': 'Le mode commande n’a pas encore de modèle',
  'ov.llmConnectDisabled': 'Les modes de prompt sont désactivés',
  'ov.llmModeNotConfigured': 'Le mode de prompt {n} n’est pas configuré',
  'ov.noticeHint.enable': 'À activer dans Quorril → Modèles de langage',
  'ov.noticeHint.setup': 'À régler dans Quorril → Modèles de langage',
};
