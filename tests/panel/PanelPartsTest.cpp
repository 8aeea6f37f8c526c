int panelPartsPlaceholder;
